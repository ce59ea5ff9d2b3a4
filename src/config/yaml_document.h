// The YAML reader under the configuration reader, on libyaml: the event stream of the one document
// of a text (aliases linked to their anchored node, collections linked to their end) and the
// document tree built from it (aliases shared, scalars resolved, keys unique per mapping, merge
// keys checked and resolved on demand). Limits: nesting deeper than kMaxDepth and merge chains
// that lend more than kMaxMergeWork entries fail with an error instead of exhausting resources.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "config/read_error.h"
#include "config/yaml_scalar.h"

namespace tarnwick::config::yaml {

inline constexpr std::size_t kMaxDepth = 128;
inline constexpr std::size_t kMaxMergeDepth = 32;
inline constexpr std::size_t kMaxMergeWork = std::size_t{1} << 18;

struct Event {
  enum class Type : std::uint8_t {
    Nothing,  // the single event of a text without a document
    Scalar,
    SequenceStart,
    SequenceEnd,
    MappingStart,
    MappingEnd,
    Alias,
  };
  Type type = Type::Nothing;
  bool plain = false;  // scalar style
  std::uint32_t line = 0;
  std::uint32_t column = 0;
  std::size_t link = 0;  // Alias: index of the anchored event; a start: index of its end
  std::string text;      // scalar value after unquoting
  std::string tag;       // as resolved by libyaml ("tag:yaml.org,2002:int", "!local"); may be empty
};

// 1-based position of an event.
inline ReadError::Mark mark_of(const Event& event) {
  return ReadError::Mark{std::size_t{event.line} + 1, std::size_t{event.column} + 1};
}

// The events of the text's document. Fails on a syntax fault, a second document, an alias without
// its anchor, or nesting beyond kMaxDepth.
[[nodiscard]] std::expected<std::vector<Event>, ReadError> parse_events(std::string_view text);

// Index just past the node that starts at `pos` (an alias counts as one event).
inline std::size_t skip_node(const std::vector<Event>& events, std::size_t pos) {
  const Event& e = events[pos];
  if (e.type == Event::Type::SequenceStart || e.type == Event::Type::MappingStart)
    return e.link + 1;
  return pos + 1;
}

class Tree {
 public:
  struct Node {
    enum class Kind : std::uint8_t { Scalar, Sequence, Mapping };
    Kind kind = Kind::Scalar;
    std::size_t event = 0;              // the scalar or start event
    std::vector<std::size_t> children;  // items; or key, value, key, value, …
    std::vector<std::size_t> written;   // per child: the event where it is written (an alias's own)
    yaml::Scalar value;                 // scalars only
  };
  struct Entry {
    std::size_t key;
    std::size_t value;
    std::size_t key_event;  // where the key is written
  };
  using Entries = std::vector<Entry>;

  // Builds the tree of `events`, which must outlive it. Fails on a scalar whose standard tag
  // does not fit its text, a key repeated within a mapping, or a merge key whose value is neither
  // a mapping nor a sequence of mappings.
  [[nodiscard]] static std::expected<Tree, ReadError> build(const std::vector<Event>& events);

  std::optional<std::size_t> root() const { return root_; }
  const Node& node(std::size_t index) const { return nodes_[index]; }
  const Event& event_of(std::size_t index) const { return (*events_)[nodes_[index].event]; }
  const Event& event(std::size_t event_index) const { return (*events_)[event_index]; }
  // The entries of a mapping with merge keys resolved: its own entries (the merge key left out) in
  // order, then the entries that merged mappings lend for keys it does not have; earlier merged
  // mappings win over later ones.
  [[nodiscard]] std::expected<Entries, ReadError> entries(std::size_t mapping) const;

 private:
  std::expected<void, ReadError> check_mapping(std::size_t mapping) const;
  std::expected<void, ReadError> merged_entries(std::size_t mapping, std::size_t depth,
                                                std::size_t& work, Entries& out,
                                                std::unordered_set<std::string>& seen) const;
  bool is_merge_key(std::size_t key) const;
  bool is_tagged(std::size_t index) const;

  const std::vector<Event>* events_ = nullptr;
  std::vector<Node> nodes_;
  std::optional<std::size_t> root_;
};

}  // namespace tarnwick::config::yaml
