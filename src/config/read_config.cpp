/*
 * Turns YAML text into a Config. The text is parsed once into a flat vector of events. A first
 * attempt walks that vector with a shared cursor `pos`, following an alias by re-reading its
 * anchored event. If that fails, a second attempt builds a yaml::Tree from the same events and
 * reads the Config from its resolved nodes. Each record's RecordSpec maps its document keys to
 * pointers-to-member. The generic readers visit each member's type to choose a value reader, so a
 * field is added through its table entry. Unknown keys are skipped and missing ones keep the
 * record's default. Duplicates and type mismatches become a ReadError carrying a dotted path and
 * the event's source mark.
 */
#include "config/read_config.h"

#include <array>
#include <bitset>
#include <limits>
#include <new>
#include <string>
#include <type_traits>
#include <unordered_set>
#include <variant>
#include <vector>

#include "config/yaml_document.h"
#include "config/yaml_scalar.h"
#include "text/debug_form.h"
#include "text/float_text.h"

namespace tarnwick::config {
namespace {

using yaml::Event;
using yaml::Scalar;
using yaml::Tree;
using Events = std::vector<Event>;
template <class T>
using Result = std::expected<T, ReadError>;

// ---- messages ------------------------------------------------------------------------------

std::string child_path(const std::string& parent, std::string_view key) {
  // Top-level keys take no prefix: "" with "server" gives "server", then "server" with "bind"
  // gives "server.bind".
  if (parent.empty()) return std::string(key);
  std::string out = parent;
  out += '.';
  out += key;
  return out;
}

// For example, "routing.local-only-intents" with 2 gives "routing.local-only-intents[2]".
std::string index_path(const std::string& parent, std::size_t index) {
  return parent + "[" + std::to_string(index) + "]";
}

// The error's position is the source mark of the given event, which callers choose as the text
// written at that spot, alias or not.
std::unexpected<ReadError> fail(std::string message, const std::string& path, const Event& at) {
  return std::unexpected(ReadError{std::move(message), path, yaml::mark_of(at)});
}

std::string invalid_type(const std::string& found, std::string_view expected) {
  return "invalid type: " + found + ", expected " + std::string(expected);
}

// The "invalid type" text for an event node; a scalar whose standard tag does not fit its text
// reports that instead.
std::string event_type_error(const Event& e, std::string_view expected) {
  switch (e.type) {
    case Event::Type::SequenceStart:
      return invalid_type("sequence", expected);
    case Event::Type::MappingStart:
      return invalid_type("map", expected);
    case Event::Type::Scalar: {
      auto s = yaml::resolve_scalar(e.text, e.tag, e.plain);
      if (!s) return s.error();
      return invalid_type(yaml::describe_scalar(*s), expected);
    }
    default:
      // Every other event kind, such as an end marker or Nothing, is reported as running out of
      // input.
      return "EOF while parsing a value";
  }
}

std::string describe_node(const Tree::Node& node) {
  switch (node.kind) {
    case Tree::Node::Kind::Sequence:
      return "sequence";
    case Tree::Node::Kind::Mapping:
      return "map";
    case Tree::Node::Kind::Scalar:
      break;
  }
  // A scalar node is described by its resolved value, not by the word "scalar".
  return yaml::describe_scalar(node.value);
}

// ---- field types -----------------------------------------------------------------------------

using Text = std::string;
using OptionalText = std::optional<std::string>;
using TextList = std::vector<std::string>;

// These names appear after "expected" in error text. Text and OptionalText both fall to the final
// branch and read as "a string".
template <class V>
constexpr std::string_view expected_name() {
  if constexpr (std::is_same_v<V, bool>)
    return "a boolean";
  else if constexpr (std::is_same_v<V, std::uint64_t>)
    return "u64";
  else if constexpr (std::is_same_v<V, std::uint32_t>)
    return "u32";
  else if constexpr (std::is_same_v<V, std::uint8_t>)
    return "u8";
  else if constexpr (std::is_same_v<V, float>)
    return "f32";
  else if constexpr (std::is_same_v<V, TextList>)
    return "a sequence";
  else
    return "a string";
}

// A resolved scalar as a boolean, number or (tree only) text of field type V.
template <class V>
std::expected<V, std::string> convert_scalar(const Scalar& s) {
  using K = Scalar::Kind;
  constexpr std::string_view expected = expected_name<V>();
  if constexpr (std::is_same_v<V, bool>) {
    if (s.kind == K::Bool) return s.boolean;
  } else if constexpr (std::is_same_v<V, float>) {
    // Float and BigInt both narrow from the approximate double. Uint and Int are cast directly, so
    // an integer above 2^24 rounds, for example 16777217 becomes 16777216.0f.
    if (s.kind == K::Float || s.kind == K::BigInt) return text::narrow_to_float(s.approx);
    if (s.kind == K::Uint) return static_cast<float>(s.uint);
    if (s.kind == K::Int) return static_cast<float>(s.sint);
  } else if constexpr (std::is_integral_v<V>) {
    const auto out_of_range = [&](const std::string& shown) {
      return std::unexpected("invalid value: integer `" + shown + "`, expected " +
                             std::string(expected));
    };
    if (s.kind == K::Uint) {
      // The bound is V's own maximum: 300 for a u8 field gives "invalid value: integer `300`,
      // expected u8".
      if (s.uint > std::numeric_limits<V>::max()) return out_of_range(std::to_string(s.uint));
      return static_cast<V>(s.uint);
    }
    // The integral field types here are all unsigned, so an Int kind is always reported as out of
    // range.
    if (s.kind == K::Int) return out_of_range(std::to_string(s.sint));
    // A BigInt is shown by its written text, since it has no exact integer value.
    if (s.kind == K::BigInt) return out_of_range(std::string(s.text));
  } else if constexpr (std::is_same_v<V, OptionalText>) {
    // Only the tree reader reaches these text branches. A null becomes nullopt, and a number or
    // boolean falls through to the type error below.
    if (s.kind == K::Null) return std::nullopt;
    if (s.kind == K::Str) return std::string(s.text);
  } else {
    static_assert(std::is_same_v<V, Text>);
    // Unlike the event reader, which takes any scalar's text, this path accepts only a resolved
    // string. For example, `model: 5` fails here.
    if (s.kind == K::Str) return std::string(s.text);
  }
  // Reached by every kind that the branch above did not accept.
  return std::unexpected(invalid_type(yaml::describe_scalar(s), expected));
}

// ---- the record family ------------------------------------------------------------------------

// Each of the nine records has four readers: its key identifier (key text to slot index), its
// entry and mapping readers over the event stream, and its reader over the tree. RecordSpec names
// them with the record's expected name and its fields in declared order.
template <class T>
struct RecordSpec;

// Declared ahead of RecordSpec because the specs store these as function pointers. Reading is also
// mutually recursive: a Config map reads its sections through their own entry readers.
#define TW_DECLARE_RECORD_READERS(Type, stem)                                                      \
  std::optional<std::size_t> read_##stem##_field(std::string_view key);                            \
  Result<Type> read_##stem(const Events& events, std::size_t& pos, const std::string& path);       \
  Result<Type> read_##stem##_map(const Events& events, std::size_t& pos, const std::string& path); \
  Result<Type> read_##stem##_value(const Tree& tree, std::size_t node, const std::string& path);

TW_DECLARE_RECORD_READERS(Config, config)
TW_DECLARE_RECORD_READERS(ServerConfig, server_config)
TW_DECLARE_RECORD_READERS(LlmConfig, llm_config)
TW_DECLARE_RECORD_READERS(RoutingConfig, routing_config)
TW_DECLARE_RECORD_READERS(TextCompressionConfig, text_compression_config)
TW_DECLARE_RECORD_READERS(ImagePipelineConfig, image_pipeline_config)
TW_DECLARE_RECORD_READERS(ToolExecutionConfig, tool_execution_config)
TW_DECLARE_RECORD_READERS(CacheConfig, cache_config)
TW_DECLARE_RECORD_READERS(LoggingConfig, logging_config)

template <class T>
using ValueMember = std::variant<Text T::*, OptionalText T::*, bool T::*, std::uint64_t T::*,
                                 std::uint32_t T::*, std::uint8_t T::*, float T::*, TextList T::*>;
using SectionMember =
    std::variant<ServerConfig Config::*, LlmConfig Config::*, RoutingConfig Config::*,
                 TextCompressionConfig Config::*, ImagePipelineConfig Config::*,
                 ToolExecutionConfig Config::*, CacheConfig Config::*, LoggingConfig Config::*>;

// A document key and the member it fills. A field's position in its spec array is its slot index,
// used for the duplicate bitsets.
template <class M>
struct Field {
  std::string_view key;
  M member;
};

// Gives the generic templates a way back to each record's named readers, so a nested section or an
// alias re-enters through RecordSpec.
#define TW_RECORD_FUNCTIONS(stem)                     \
  static constexpr auto field = &read_##stem##_field; \
  static constexpr auto entry = &read_##stem;         \
  static constexpr auto map = &read_##stem##_map;     \
  static constexpr auto tree = &read_##stem##_value;

template <>
struct RecordSpec<Config> {
  // Used as the expected type in "invalid type" messages when a section is not a mapping.
  static constexpr std::string_view name = "struct Config";
  TW_RECORD_FUNCTIONS(config)
  static constexpr std::array<Field<SectionMember>, 8> fields{{
      {"server", &Config::server},
      {"llm", &Config::llm},
      {"routing", &Config::routing},
      {"text-compression", &Config::text_compression},
      {"image-pipeline", &Config::image_pipeline},
      {"tool-execution", &Config::tool_execution},
      {"cache", &Config::cache},
      {"logging", &Config::logging},
  }};
};

template <>
struct RecordSpec<ServerConfig> {
  using T = ServerConfig;
  static constexpr std::string_view name = "struct ServerConfig";
  TW_RECORD_FUNCTIONS(server_config)
  static constexpr std::array<Field<ValueMember<T>>, 4> fields{{
      {"bind", &T::bind},
      {"upstream-url", &T::upstream_url},
      {"upstream-timeout-secs", &T::upstream_timeout_secs},
      {"sanitize-tools", &T::sanitize_tools},
  }};
};

template <>
struct RecordSpec<LlmConfig> {
  using T = LlmConfig;
  static constexpr std::string_view name = "struct LlmConfig";
  TW_RECORD_FUNCTIONS(llm_config)
  static constexpr std::array<Field<ValueMember<T>>, 8> fields{{
      {"endpoint", &T::endpoint},
      {"model", &T::model},
      {"max-context", &T::max_context},
      {"temperature", &T::temperature},
      {"top-p", &T::top_p},
      {"top-k", &T::top_k},
      {"repeat-penalty", &T::repeat_penalty},
      {"timeout-secs", &T::timeout_secs},
  }};
};

template <>
struct RecordSpec<RoutingConfig> {
  using T = RoutingConfig;
  static constexpr std::string_view name = "struct RoutingConfig";
  TW_RECORD_FUNCTIONS(routing_config)
  static constexpr std::array<Field<ValueMember<T>>, 4> fields{{
      {"local-only-intents", &T::local_only_intents},
      {"remote-only-intents", &T::remote_only_intents},
      {"confidence-threshold", &T::confidence_threshold},
      {"uncertain-fallback-to-remote", &T::uncertain_fallback_to_remote},
  }};
};

template <>
struct RecordSpec<TextCompressionConfig> {
  using T = TextCompressionConfig;
  static constexpr std::string_view name = "struct TextCompressionConfig";
  TW_RECORD_FUNCTIONS(text_compression_config)
  static constexpr std::array<Field<ValueMember<T>>, 5> fields{{
      {"max-files-in-listing", &T::max_files_in_listing},
      {"max-lines-per-file", &T::max_lines_per_file},
      {"max-diff-hunks", &T::max_diff_hunks},
      {"include-file-sizes", &T::include_file_sizes},
      {"include-timestamps", &T::include_timestamps},
  }};
};

template <>
struct RecordSpec<ImagePipelineConfig> {
  using T = ImagePipelineConfig;
  static constexpr std::string_view name = "struct ImagePipelineConfig";
  TW_RECORD_FUNCTIONS(image_pipeline_config)
  static constexpr std::array<Field<ValueMember<T>>, 10> fields{{
      {"enabled", &T::enabled},
      {"max-dimension", &T::max_dimension},
      {"jpeg-quality", &T::jpeg_quality},
      {"strip-metadata", &T::strip_metadata},
      {"ocr-engine", &T::ocr_engine},
      {"ocr-fallback-threshold", &T::ocr_fallback_threshold},
      {"vision-caption-max-tokens", &T::vision_caption_max_tokens},
      {"drop-decorative", &T::drop_decorative},
      {"allowed-extensions", &T::allowed_extensions},
      {"ignored-directories", &T::ignored_directories},
  }};
};

template <>
struct RecordSpec<ToolExecutionConfig> {
  using T = ToolExecutionConfig;
  static constexpr std::string_view name = "struct ToolExecutionConfig";
  TW_RECORD_FUNCTIONS(tool_execution_config)
  static constexpr std::array<Field<ValueMember<T>>, 5> fields{{
      {"enabled", &T::enabled},
      {"allowed-commands", &T::allowed_commands},
      {"command-timeout-sec", &T::command_timeout_sec},
      {"max-output-bytes", &T::max_output_bytes},
      {"require-confirmation-for", &T::require_confirmation_for},
  }};
};

template <>
struct RecordSpec<CacheConfig> {
  using T = CacheConfig;
  static constexpr std::string_view name = "struct CacheConfig";
  TW_RECORD_FUNCTIONS(cache_config)
  static constexpr std::array<Field<ValueMember<T>>, 5> fields{{
      {"enabled", &T::enabled},
      {"ttl-minutes", &T::ttl_minutes},
      {"similarity-threshold", &T::similarity_threshold},
      {"image-hash-cache", &T::image_hash_cache},
      {"cache-dir", &T::cache_dir},
  }};
};

template <>
struct RecordSpec<LoggingConfig> {
  using T = LoggingConfig;
  static constexpr std::string_view name = "struct LoggingConfig";
  TW_RECORD_FUNCTIONS(logging_config)
  static constexpr std::array<Field<ValueMember<T>>, 4> fields{{
      {"level", &T::level},
      {"format", &T::format},
      {"file", &T::file},
      {"include-request-id", &T::include_request_id},
  }};
};

// Holds exactly for types with a RecordSpec specialization. The value readers use it to send
// nested records to their record readers instead of the scalar paths.
template <class V>
concept Section = requires {
  RecordSpec<V>::name;
};

// ---- reading from the event stream ------------------------------------------------------------

Result<TextList> read_event_list(const Events& events, std::size_t& pos, const std::string& path) {
  const Event& at = events[pos];
  // An empty plain value, as in `allowed-commands:` with nothing after it, reads as an empty list.
  if (at.type == Event::Type::Scalar && at.plain && at.text.empty()) {
    ++pos;
    return TextList{};
  }
  if (at.type != Event::Type::SequenceStart) {
    auto error = fail(event_type_error(at, "a sequence"), path, at);
    pos = yaml::skip_node(events, pos);
    return error;
  }
  ++pos;
  TextList out;
  while (events[pos].type != Event::Type::SequenceEnd) {
    const Event& written = events[pos];
    // An aliased item is checked at its anchored event, but errors point at the alias as written.
    const Event& item = written.type == Event::Type::Alias ? events[written.link] : written;
    if (item.type != Event::Type::Scalar)
      return fail(event_type_error(item, "a string"), index_path(path, out.size()), written);
    out.push_back(item.text);
    pos = yaml::skip_node(events, pos);
  }
  ++pos;
  return out;
}

template <class V>
Result<V> read_event_value(const Events& events, std::size_t& pos, const std::string& path) {
  const Event& at = events[pos];
  if (at.type == Event::Type::Alias) {
    // The anchored node is read with a separate cursor, so the caller's `pos` moves only past the
    // alias event itself.
    std::size_t anchored = at.link;
    ++pos;
    return read_event_value<V>(events, anchored, path);
  }
  if constexpr (Section<V>) {
    return RecordSpec<V>::entry(events, pos, path);
  } else if constexpr (std::is_same_v<V, TextList>) {
    return read_event_list(events, pos, path);
  } else {
    if (at.type != Event::Type::Scalar) {
      auto error = fail(event_type_error(at, expected_name<V>()), path, at);
      pos = yaml::skip_node(events, pos);
      return error;
    }
    ++pos;
    if constexpr (std::is_same_v<V, Text>) {
      return at.text;  // any scalar reads as its text, whatever its tag
    } else if constexpr (std::is_same_v<V, OptionalText>) {
      // Only an untagged or null-tagged plain null word is null. For example, a quoted "null"
      // stays the string "null".
      const bool null =
          at.plain && (at.tag.empty() || at.tag == yaml::kTagNull) && yaml::is_null_word(at.text);
      if (null) return std::nullopt;
      return at.text;
    } else {
      // Booleans and numbers resolve the text against its tag first, then check that the resolved
      // kind fits V.
      auto scalar = yaml::resolve_scalar(at.text, at.tag, at.plain);
      if (!scalar) return fail(std::move(scalar.error()), path, at);
      auto value = convert_scalar<V>(*scalar);
      if (!value) return fail(std::move(value.error()), path, at);
      return *value;
    }
  }
}

template <class T>
std::optional<std::size_t> find_field(std::string_view key) {
  // A linear scan; each table has at most 10 keys.
  const auto& fields = RecordSpec<T>::fields;
  for (std::size_t i = 0; i < fields.size(); ++i)
    if (fields[i].key == key) return i;
  return std::nullopt;
}

template <class T>
Result<T> read_entry(const Events& events, std::size_t& pos, const std::string& path) {
  const Event& at = events[pos];
  switch (at.type) {
    case Event::Type::Alias: {
      std::size_t anchored = at.link;
      ++pos;
      // Re-enters through the record's own entry reader at the anchor. That reader may itself meet
      // an alias, a mapping or an empty value.
      return RecordSpec<T>::entry(events, anchored, path);
    }
    case Event::Type::MappingStart:
      ++pos;
      return RecordSpec<T>::map(events, pos, path);
    // A Nothing event yields the record's default.
    case Event::Type::Nothing:
      ++pos;
      return T{};
    case Event::Type::Scalar:
      // An empty plain value, as in `server:` alone, gives the record's defaults, as if the key
      // were absent.
      if (at.plain && at.text.empty()) {
        ++pos;
        return T{};
      }
      [[fallthrough]];
    default: {
      auto error = fail(event_type_error(at, RecordSpec<T>::name), path, at);
      pos = yaml::skip_node(events, pos);
      return error;
    }
  }
}

template <class T>
Result<T> read_map(const Events& events, std::size_t& pos, const std::string& path) {
  T out{};  // every slot starts at its default; a filled slot replaces it
  // A bit is set per slot index from the spec array. It catches the same field written twice,
  // including through an alias.
  std::bitset<16> filled;
  // Holds views into the events' key texts, which outlive this loop. The check applies to every
  // written key, known or not, so `foo` twice is also rejected.
  std::unordered_set<std::string_view> key_texts;
  while (events[pos].type != Event::Type::MappingEnd) {
    const Event& written = events[pos];
    const bool through_alias = written.type == Event::Type::Alias;
    const Event& key = through_alias ? events[written.link] : written;
    if (key.type != Event::Type::Scalar)
      return fail(event_type_error(key, "field identifier"), path, written);
    // Keys reached through an alias skip this raw-text check. A repeat of a known field is still
    // caught by the slot bitset below.
    if (!through_alias && !key_texts.insert(key.text).second)
      return fail("duplicate entry with key " + text::debug_quoted(key.text), path, written);
    ++pos;
    const auto index = RecordSpec<T>::field(key.text);
    if (!index) {
      // An unknown key's value node is passed over whole, however deep it is.
      pos = yaml::skip_node(events, pos);
      continue;
    }
    if (filled[*index]) return fail("duplicate field `" + key.text + "`", path, written);
    filled.set(*index);
    const std::string value_path = child_path(path, key.text);
    // The member pointer's type picks V, and so the matching value reader, at compile time.
    Result<void> stored = std::visit(
        [&](auto member) -> Result<void> {
          using V = std::remove_cvref_t<decltype(out.*member)>;
          auto value = read_event_value<V>(events, pos, value_path);
          if (!value) return std::unexpected(std::move(value.error()));
          out.*member = std::move(*value);
          return {};
        },
        RecordSpec<T>::fields[*index].member);
    if (!stored) return std::unexpected(std::move(stored.error()));
  }
  // Consumes the MappingEnd event so the caller's cursor lands on the next entry.
  ++pos;
  return out;
}

// ---- reading from the tree ----------------------------------------------------------------------

std::unexpected<ReadError> fail_at(const Tree& tree, std::size_t node, std::string message,
                                   const std::string& path) {
  return fail(std::move(message), path, tree.event_of(node));
}

template <class V>
Result<V> read_tree_field(const Tree& tree, std::size_t index, const std::string& path) {
  const Tree::Node& node = tree.node(index);
  if constexpr (Section<V>) {
    return RecordSpec<V>::tree(tree, index, path);
  } else if constexpr (std::is_same_v<V, TextList>) {
    // Here any resolved null, such as `~` or `null`, gives an empty list. The event reader accepts
    // only an empty plain value.
    if (node.kind == Tree::Node::Kind::Scalar && node.value.kind == Scalar::Kind::Null)
      return TextList{};
    if (node.kind != Tree::Node::Kind::Sequence)
      return fail_at(tree, index, invalid_type(describe_node(node), "a sequence"), path);
    TextList out;
    out.reserve(node.children.size());
    for (std::size_t k = 0; k < node.children.size(); ++k) {
      const Tree::Node& n = tree.node(node.children[k]);
      // Items must resolve to strings, so a list item such as 8080 fails here although the event
      // reader would keep its text.
      if (n.kind != Tree::Node::Kind::Scalar || n.value.kind != Scalar::Kind::Str)
        return fail(invalid_type(describe_node(n), "a string"), index_path(path, k),
                    tree.event(node.written[k]));
      out.emplace_back(n.value.text);
    }
    return out;
  } else {
    if (node.kind != Tree::Node::Kind::Scalar)
      return fail_at(tree, index, invalid_type(describe_node(node), expected_name<V>()), path);
    auto value = convert_scalar<V>(node.value);
    if (!value) return fail_at(tree, index, std::move(value.error()), path);
    return *value;
  }
}

template <class T>
Result<T> read_tree_record(const Tree& tree, std::size_t index, const std::string& path) {
  const Tree::Node& node = tree.node(index);
  // A null value gives the record's defaults, matching the event reader's empty-value case.
  if (node.kind == Tree::Node::Kind::Scalar && node.value.kind == Scalar::Kind::Null) return T{};
  if (node.kind != Tree::Node::Kind::Mapping)
    return fail_at(tree, index, invalid_type(describe_node(node), RecordSpec<T>::name), path);
  auto entries = tree.entries(index);
  if (!entries) {
    // The entry list's error has no field path of its own, so the record's path is filled in
    // before returning.
    entries.error().path = path;
    return std::unexpected(std::move(entries.error()));
  }
  T out{};
  std::bitset<16> filled;
  // Unlike read_map, no raw-key check is done in this loop. Only a repeated known field is
  // rejected, through the slot bitset.
  for (const auto& [key_index, value_index, key_event] : *entries) {
    const Tree::Node& key = tree.node(key_index);
    const Event& key_at = tree.event(key_event);
    if (key.kind != Tree::Node::Kind::Scalar || key.value.kind != Scalar::Kind::Str)
      return fail(invalid_type(describe_node(key), "field identifier"), path, key_at);
    const auto field = RecordSpec<T>::field(key.value.text);
    if (!field) continue;
    if (filled[*field])
      return fail("duplicate field `" + std::string(key.value.text) + "`", path, key_at);
    filled.set(*field);
    const std::string value_path = child_path(path, key.value.text);
    Result<void> stored = std::visit(
        [&](auto member) -> Result<void> {
          using V = std::remove_cvref_t<decltype(out.*member)>;
          auto value = read_tree_field<V>(tree, value_index, value_path);
          if (!value) return std::unexpected(std::move(value.error()));
          out.*member = std::move(*value);
          return {};
        },
        RecordSpec<T>::fields[*field].member);
    if (!stored) return std::unexpected(std::move(stored.error()));
  }
  return out;
}

// Each named reader just forwards to its generic template, giving the forward declarations above
// their definitions.
#define TW_DEFINE_RECORD_READERS(Type, stem)                                                      \
  std::optional<std::size_t> read_##stem##_field(std::string_view key) {                          \
    return find_field<Type>(key);                                                                 \
  }                                                                                               \
  Result<Type> read_##stem(const Events& events, std::size_t& pos, const std::string& path) {     \
    return read_entry<Type>(events, pos, path);                                                   \
  }                                                                                               \
  Result<Type> read_##stem##_map(const Events& events, std::size_t& pos,                          \
                                 const std::string& path) {                                       \
    return read_map<Type>(events, pos, path);                                                     \
  }                                                                                               \
  Result<Type> read_##stem##_value(const Tree& tree, std::size_t node, const std::string& path) { \
    return read_tree_record<Type>(tree, node, path);                                              \
  }

TW_DEFINE_RECORD_READERS(Config, config)
TW_DEFINE_RECORD_READERS(ServerConfig, server_config)
TW_DEFINE_RECORD_READERS(LlmConfig, llm_config)
TW_DEFINE_RECORD_READERS(RoutingConfig, routing_config)
TW_DEFINE_RECORD_READERS(TextCompressionConfig, text_compression_config)
TW_DEFINE_RECORD_READERS(ImagePipelineConfig, image_pipeline_config)
TW_DEFINE_RECORD_READERS(ToolExecutionConfig, tool_execution_config)
TW_DEFINE_RECORD_READERS(CacheConfig, cache_config)
TW_DEFINE_RECORD_READERS(LoggingConfig, logging_config)

// ---- the two attempts
// -------------------------------------------------------------------------------

Result<Config> first_attempt(const Events& events) {
  std::size_t pos = 0;
  // Reading starts at the first event with an empty path, so top-level sections get undotted
  // names.
  return read_config(events, pos, "");
}

Result<Config> second_attempt(const Events& events) {
  auto tree = Tree::build(events);
  if (!tree) return std::unexpected(std::move(tree.error()));
  // A document with no root node yields an all-default Config.
  if (!tree->root()) return Config{};
  return read_config_value(*tree, *tree->root(), "");
}

}  // namespace

std::expected<Config, ReadError> read_config_text(std::string_view text) {
  try {
    auto events = yaml::parse_events(text);
    if (!events) return std::unexpected(std::move(events.error()));
    // On success the tree is never built. The second attempt runs only when the event walk fails.
    if (auto config = first_attempt(*events)) return config;
    // The first attempt's error is dropped: only the second attempt's outcome is reported.
    return second_attempt(*events);
  } catch (const std::bad_alloc&) {
    // A document too large for memory is a reading failure, not a crash.
    return std::unexpected(ReadError{"memory allocation failed while reading", "", {}});
  }
}

// Runs the event walk alone, without the tree fallback. Unlike read_config_text, it does not catch
// bad_alloc.
std::expected<Config, ReadError> read_config_from_events(std::string_view text) {
  auto events = yaml::parse_events(text);
  if (!events) return std::unexpected(std::move(events.error()));
  return first_attempt(*events);
}

// Runs the tree reader alone. As with the event-only reader, allocation failure propagates as an
// exception.
std::expected<Config, ReadError> read_config_from_tree(std::string_view text) {
  auto events = yaml::parse_events(text);
  if (!events) return std::unexpected(std::move(events.error()));
  return second_attempt(*events);
}

}  // namespace tarnwick::config
