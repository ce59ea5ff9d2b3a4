/*
 * Reads one YAML document into a flat vector of Events with libyaml, then builds a Tree of Nodes
 * that index into those events. parse_events copies each libyaml event it keeps, links every
 * collection start to its end and every alias to the event of its anchored node. Tree::build makes
 * one node per scalar or collection start, lets an alias share its anchored node, and then checks
 * every mapping for repeated keys and badly shaped merge values. The Tree holds only a pointer to
 * the event vector, so the vector must outlive it; entries() later resolves merge keys under depth
 * and work limits.
 */
#include "config/yaml_document.h"

#include <yaml.h>

#include <memory>
#include <unordered_map>

#include "text/debug_form.h"
#include "text/float_text.h"

namespace tarnwick::config::yaml {
namespace {

// Undoes both yaml_parser_initialize and the heap allocation, so a ParserPtr may only own a parser
// whose initialisation succeeded.
struct ParserDeleter {
  void operator()(yaml_parser_t* parser) const {
    yaml_parser_delete(parser);
    delete parser;
  }
};
using ParserPtr = std::unique_ptr<yaml_parser_t, ParserDeleter>;

// A fresh holder per loop turn frees the event at the end of that turn, after its text has been
// copied into an Event; `filled` is set only after a successful parse, so a failed parse never
// frees an unfilled event.
struct EventHolder {
  yaml_event_t event{};
  bool filled = false;
  ~EventHolder() {
    if (filled) yaml_event_delete(&event);
  }
};

std::string mark_text(const yaml_mark_t& mark) {
  return "line " + std::to_string(mark.line + 1) + " column " + std::to_string(mark.column + 1);
}

// The position goes into the message text, not into ReadError::mark. A problem mark of 0,0 counts
// as no position, and the byte offset is used instead. The context mark is added only when it is
// set and differs from the problem mark.
ReadError parser_error(const yaml_parser_t& parser) {
  std::string message = parser.problem ? parser.problem : "unknown YAML error";
  const yaml_mark_t& problem = parser.problem_mark;
  if (problem.line != 0 || problem.column != 0)
    message += " at " + mark_text(problem);
  else if (parser.problem_offset != 0)
    message += " at position " + std::to_string(parser.problem_offset);
  if (parser.context) {
    message += ", ";
    message += parser.context;
    const yaml_mark_t& context = parser.context_mark;
    if ((context.line != 0 || context.column != 0) &&
        (context.line != problem.line || context.column != problem.column))
      message += " at " + mark_text(context);
  }
  return ReadError{std::move(message), "", std::nullopt};
}

// Converts libyaml's 0-based mark to the 1-based Mark of ReadError.
ReadError error_at(std::string message, const yaml_mark_t& mark) {
  return ReadError{std::move(message), "",
                   ReadError::Mark{std::size_t{mark.line} + 1, std::size_t{mark.column} + 1}};
}

// A missing tag or anchor becomes the empty string, which is why Event::tag can be empty.
std::string to_string(const yaml_char_t* text) {
  return text ? std::string(reinterpret_cast<const char*>(text)) : std::string();
}

// GCC 12 at -O2 and above reports a false overlap inside "literal" + std::string.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
// Builds the key used to spot repeated mapping keys. The leading letter keeps kinds apart, so the
// string "1" ("s1") and the integer 1 ("u1") differ, while "yes" and "true" both give "b1" and
// clash. Both 0.0 and -0.0 give "f0". A collection has no identity, so it never counts as a
// repeat.
std::optional<std::string> identity(const Tree::Node& node) {
  if (node.kind != Tree::Node::Kind::Scalar) return std::nullopt;
  const Scalar& s = node.value;
  switch (s.kind) {
    case Scalar::Kind::Null:
      return "n";
    case Scalar::Kind::Bool:
      return s.boolean ? "b1" : "b0";
    case Scalar::Kind::Uint:
      return "u" + std::to_string(s.uint);
    case Scalar::Kind::Int:
      return "i" + std::to_string(s.sint);
    case Scalar::Kind::BigInt:
      return "B" + std::string(s.text);
    case Scalar::Kind::Float:
      return s.approx == 0 ? "f0" : "f" + text::shortest_text(s.approx, text::FloatLayout::Decimal);
    case Scalar::Kind::Str:
      return "s" + std::string(s.text);
  }
  return std::nullopt;
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

// Text of the error raised when identity() finds a repeated key.
std::string duplicate_key_message(const Tree::Node& key) {
  if (key.kind != Tree::Node::Kind::Scalar) return "duplicate entry in YAML map";
  const Scalar& s = key.value;
  switch (s.kind) {
    case Scalar::Kind::Null:
      return "duplicate entry with null key";
    case Scalar::Kind::Bool:
      return s.boolean ? "duplicate entry with key `true`" : "duplicate entry with key `false`";
    case Scalar::Kind::Uint:
      return "duplicate entry with key " + std::to_string(s.uint);
    case Scalar::Kind::Int:
      return "duplicate entry with key " + std::to_string(s.sint);
    case Scalar::Kind::BigInt:
      return "duplicate entry with key " + std::string(s.text);
    case Scalar::Kind::Float:
      return "duplicate entry with key " +
             text::shortest_text(s.approx, text::FloatLayout::Decimal);
    case Scalar::Kind::Str:
      return "duplicate entry with key " + text::debug_quoted(s.text);
  }
  return "duplicate entry in YAML map";
}

}  // namespace

// Stops at the first fault. A text with no document yields the single Nothing event, so a
// successful result is never empty.
std::expected<std::vector<Event>, ReadError> parse_events(std::string_view text) {
  ParserPtr parser(new yaml_parser_t);
  if (!yaml_parser_initialize(parser.get())) {
    // Released before deletion so that the deleter does not call yaml_parser_delete on a parser
    // that failed to initialise.
    delete parser.release();
    return std::unexpected(ReadError{"out of memory while starting the YAML reader", "", {}});
  }
  yaml_parser_set_input_string(parser.get(), reinterpret_cast<const unsigned char*>(text.data()),
                               text.size());

  std::vector<Event> events;
  // Indices of the start events of the collections that are open, innermost last.
  std::vector<std::size_t> open;  // start events of the collections being read
  // Anchor name to the index of the event of the node it names.
  std::unordered_map<std::string, std::size_t> anchors;
  int documents = 0;
  // Stores libyaml's 0-based positions; mark_of adds 1 later. The returned reference is valid only
  // until the next event is pushed.
  auto push = [&](Event::Type type, const yaml_mark_t& mark) -> Event& {
    Event& e = events.emplace_back();
    e.type = type;
    e.line = static_cast<std::uint32_t>(mark.line);
    e.column = static_cast<std::uint32_t>(mark.column);
    return e;
  };
  // Called right after push, so events.size() - 1 is the anchored node's own event.
  auto anchor = [&](const yaml_char_t* name) {
    // A later anchor of the same name replaces the earlier one for the aliases after it.
    if (name) anchors.insert_or_assign(to_string(name), events.size() - 1);
  };

  for (;;) {
    EventHolder holder;
    // Returns before `filled` is set, so the holder does not free an event that libyaml never
    // filled.
    if (!yaml_parser_parse(parser.get(), &holder.event))
      return std::unexpected(parser_error(*parser));
    holder.filled = true;
    const yaml_event_t& ev = holder.event;
    switch (ev.type) {
      case YAML_STREAM_END_EVENT:
        // An empty text or a stream with only comments ends without a document.
        if (events.empty()) events.emplace_back();  // Nothing
        return events;
      case YAML_DOCUMENT_START_EVENT:
        // The second document fails at its own start mark.
        if (++documents > 1)
          return std::unexpected(
              error_at("deserializing from YAML containing more than one document is not supported",
                       ev.start_mark));
        break;
      case YAML_ALIAS_EVENT: {
        // Only anchors seen earlier are found, so an alias written before its anchor fails as
        // unknown.
        const auto it = anchors.find(to_string(ev.data.alias.anchor));
        if (it == anchors.end()) return std::unexpected(error_at("unknown anchor", ev.start_mark));
        push(Event::Type::Alias, ev.start_mark).link = it->second;
        break;
      }
      case YAML_SCALAR_EVENT: {
        Event& e = push(Event::Type::Scalar, ev.start_mark);
        e.text.assign(reinterpret_cast<const char*>(ev.data.scalar.value), ev.data.scalar.length);
        e.tag = to_string(ev.data.scalar.tag);
        // Kept because only plain scalars are resolved by the implicit null, bool, int and float
        // rules.
        e.plain = ev.data.scalar.style == YAML_PLAIN_SCALAR_STYLE;
        anchor(ev.data.scalar.anchor);
        break;
      }
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT: {
        // With 128 collections already open, the 129th start fails.
        if (open.size() >= kMaxDepth)
          return std::unexpected(error_at("recursion limit exceeded", ev.start_mark));
        const bool sequence = ev.type == YAML_SEQUENCE_START_EVENT;
        Event& e =
            push(sequence ? Event::Type::SequenceStart : Event::Type::MappingStart, ev.start_mark);
        e.tag = to_string(sequence ? ev.data.sequence_start.tag : ev.data.mapping_start.tag);
        anchor(sequence ? ev.data.sequence_start.anchor : ev.data.mapping_start.anchor);
        open.push_back(events.size() - 1);
        break;
      }
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT:
        // The end event is about to take index events.size(), so the start's link names its end
        // and skip_node returns link + 1.
        events[open.back()].link = events.size();
        open.pop_back();
        push(
            ev.type == YAML_SEQUENCE_END_EVENT ? Event::Type::SequenceEnd : Event::Type::MappingEnd,
            ev.start_mark);
        break;
      // Stream start and document end carry nothing the reader needs.
      default:
        break;
    }
  }
}

std::expected<Tree, ReadError> Tree::build(const std::vector<Event>& events) {
  Tree tree;
  // Only the address is kept, and every Node::event indexes into this vector.
  tree.events_ = &events;
  constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  // Lets an alias find the node of its anchored event. That node always exists by then, because
  // its scalar or start event came earlier.
  std::vector<std::size_t> node_of_event(events.size(), kNone);
  std::vector<std::size_t> open;
  // The first node seen while no collection is open becomes the root. Every other node joins the
  // innermost open collection, and `written` records where it appears, which for an alias is the
  // alias's own event.
  auto attach = [&](std::size_t node, std::size_t written) {
    if (open.empty()) {
      tree.root_ = node;
    } else {
      tree.nodes_[open.back()].children.push_back(node);
      tree.nodes_[open.back()].written.push_back(written);
    }
  };
  auto add = [&](Node::Kind kind, std::size_t event) {
    tree.nodes_.push_back(Node{kind, event, {}, {}, {}});
    node_of_event[event] = tree.nodes_.size() - 1;
    return tree.nodes_.size() - 1;
  };
  for (std::size_t i = 0; i < events.size(); ++i) {
    const Event& e = events[i];
    switch (e.type) {
      case Event::Type::Nothing:
        break;
      case Event::Type::Scalar: {
        // A standard tag that does not fit its text fails here, at the scalar's position.
        auto value = resolve_scalar(e.text, e.tag, e.plain);
        if (!value) return std::unexpected(ReadError{std::move(value.error()), "", mark_of(e)});
        const std::size_t n = add(Node::Kind::Scalar, i);
        tree.nodes_[n].value = *value;
        attach(n, i);
        break;
      }
      case Event::Type::Alias:
        // The anchored node is shared, not copied, so one node can be the child of several
        // collections.
        attach(node_of_event[e.link], i);
        break;
      case Event::Type::SequenceStart:
      case Event::Type::MappingStart: {
        const std::size_t n = add(
            e.type == Event::Type::SequenceStart ? Node::Kind::Sequence : Node::Kind::Mapping, i);
        attach(n, i);
        open.push_back(n);
        break;
      }
      case Event::Type::SequenceEnd:
      case Event::Type::MappingEnd:
        // Collection ends add no node. They only close the innermost collection.
        open.pop_back();
        break;
    }
  }
  // Checks run only after the whole tree is built, when every children list is complete.
  for (std::size_t n = 0; n < tree.nodes_.size(); ++n) {
    if (tree.nodes_[n].kind != Node::Kind::Mapping) continue;
    if (auto checked = tree.check_mapping(n); !checked) return std::unexpected(checked.error());
  }
  return tree;
}

// Any string key whose text is <<, quoted or plain, counts as a merge key.
bool Tree::is_merge_key(std::size_t key) const {
  const Node& n = nodes_[key];
  return n.kind == Node::Kind::Scalar && n.value.kind == Scalar::Kind::Str && n.value.text == "<<";
}

// Counts only tags outside the standard yaml.org set, such as "!local". Untagged nodes and
// standard tags do not count.
bool Tree::is_tagged(std::size_t index) const {
  const std::string& tag = event_of(index).tag;
  return !tag.empty() && !tag.starts_with("tag:yaml.org,2002:");
}

// Repeated merge keys are caught by the identity check too, so every mapping that passes has at
// most one << entry. A merge value must be an untagged mapping, or a sequence whose items are all
// untagged mappings. Null is a scalar here, so `<<: ~` fails. An empty sequence passes.
std::expected<void, ReadError> Tree::check_mapping(std::size_t mapping) const {
  const auto& children = nodes_[mapping].children;
  const auto& written = nodes_[mapping].written;
  std::unordered_set<std::string> keys;
  keys.reserve(children.size() / 2);
  for (std::size_t i = 0; i + 1 < children.size(); i += 2) {
    const std::size_t key = children[i];
    const std::size_t value = children[i + 1];
    // The error points at the repeated key as it is written, which may be an alias.
    if (auto id = identity(nodes_[key]); id && !keys.insert(std::move(*id)).second)
      return std::unexpected(
          ReadError{duplicate_key_message(nodes_[key]), "", mark_of(event(written[i]))});
    if (!is_merge_key(key)) continue;
    auto fail = [&](std::size_t at, const char* message) -> std::expected<void, ReadError> {
      return std::unexpected(ReadError{message, "", mark_of(event(at))});
    };
    if (is_tagged(value)) return fail(written[i + 1], "unexpected tagged value in merge");
    const Node& v = nodes_[value];
    if (v.kind == Node::Kind::Scalar)
      return fail(written[i + 1],
                  "expected a mapping or list of mappings for merging, but found scalar");
    if (v.kind == Node::Kind::Sequence) {
      for (std::size_t k = 0; k < v.children.size(); ++k) {
        const std::size_t item = v.children[k];
        if (is_tagged(item)) return fail(v.written[k], "unexpected tagged value in merge");
        if (nodes_[item].kind == Node::Kind::Sequence)
          return fail(v.written[k], "expected a mapping for merging, but found sequence");
        if (nodes_[item].kind == Node::Kind::Scalar)
          return fail(v.written[k], "expected a mapping for merging, but found scalar");
      }
    }
  }
  return {};
}

// Every call starts with a fresh seen set and work count, so calls on different mappings do not
// affect each other.
std::expected<Tree::Entries, ReadError> Tree::entries(std::size_t mapping) const {
  Entries out;
  std::unordered_set<std::string> seen;
  std::size_t work = 0;
  if (auto merged = merged_entries(mapping, 0, work, out, seen); !merged)
    return std::unexpected(merged.error());
  return out;
}

// Each visit of a mapping and each own non-merge entry adds to `work`. Each level of merging adds
// 1 to `depth`, which fails beyond 32 levels. Because `seen` keeps the first occurrence, own keys
// win over merged ones, and earlier list items win over later ones. For example, {a: 1, <<: [{a:
// 2, b: 3}, {b: 4, c: 5}]} gives a: 1, b: 3, c: 5. Keys without an identity are never
// deduplicated.
std::expected<void, ReadError> Tree::merged_entries(std::size_t mapping, std::size_t depth,
                                                    std::size_t& work, Entries& out,
                                                    std::unordered_set<std::string>& seen) const {
  if (depth > kMaxMergeDepth)
    return std::unexpected(ReadError{"recursion limit exceeded", "", mark_of(event_of(mapping))});
  // Every visit counts, so that chains of empty mappings are bounded as well.
  if (++work > kMaxMergeWork)
    return std::unexpected(ReadError{"repetition limit exceeded", "", mark_of(event_of(mapping))});
  const auto& children = nodes_[mapping].children;
  const auto& written = nodes_[mapping].written;
  // The merge key may stand anywhere in the mapping, but its lent entries still come after all own
  // entries.
  std::optional<std::size_t> merge;
  for (std::size_t i = 0; i + 1 < children.size(); i += 2) {
    const std::size_t key = children[i];
    if (is_merge_key(key)) {
      merge = children[i + 1];
      continue;
    }
    if (++work > kMaxMergeWork)
      return std::unexpected(
          ReadError{"repetition limit exceeded", "", mark_of(event_of(mapping))});
    auto id = identity(nodes_[key]);
    if (id && !seen.insert(std::move(*id)).second) continue;
    out.push_back(Entry{key, children[i + 1], written[i]});
  }
  if (!merge) return {};
  const Node& source = nodes_[*merge];
  // check_mapping has ensured the source is a mapping or a sequence of mappings, so each sequence
  // item is recursed into as a mapping.
  if (source.kind == Node::Kind::Mapping) return merged_entries(*merge, depth + 1, work, out, seen);
  for (std::size_t item : source.children)
    if (auto r = merged_entries(item, depth + 1, work, out, seen); !r) return r;
  return {};
}

}  // namespace tarnwick::config::yaml
