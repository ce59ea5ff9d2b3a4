#include "intent/keyword_classifier.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <deque>
#include <limits>
#include <string>
#include <variant>
#include <vector>

#include "text/case.h"
#include "wire/message_content.h"

namespace tarnwick::intent {
namespace {

constexpr std::string_view kShellKeywords[] = {
    "list the",   "show files", "ls ",  "dir ",     "find ", "grep ",   "count files", "how many",
    "search for", "look for",   "run ", "execute ", "build", "compile", "test"};
constexpr std::string_view kMetaKeywords[] = {"who are you", "what are you",      "about you",
                                              "your name",   "your capabilities", "limitations"};
constexpr std::string_view kSimpleCodeKeywords[] = {
    "fix ",      "error in", "syntax",    "regex",   "how do i ", "what is the ",
    "what does", "help me ", "one-liner", "shorten", "simplify"};
constexpr std::string_view kDebugKeywords[] = {"error",       "exception", "stack trace",
                                               "crash",       "bug",       "failed to",
                                               "not working", "why is it", "debug"};
constexpr std::string_view kVisionKeywords[] = {"screenshot",   "image",   "picture",
                                                "photo",        "diagram", "look at this",
                                                "see attached", "see the"};
constexpr std::string_view kReviewKeywords[] = {"review",  "audit",  "security", "performance",
                                                "analyze", "check ", "assess",   "evaluate"};
constexpr std::string_view kArchitectureKeywords[] = {
    "design",  "refactor",     "architecture", "improve",   "restructure",
    "pattern", "architecture", "new feature",  "implement", "plan "};
constexpr std::string_view kExplorationKeywords[] = {"how does",   "how does this work", "where is",
                                                     "find where", "understand",         "explain",
                                                     "document",   "show me the"};

constexpr KeywordRule kRules[] = {
    {Intent::Shell, 0.8f, "Matched shell-related keywords", kShellKeywords},
    {Intent::Meta, 0.9f, "Matched meta-question keywords", kMetaKeywords},
    {Intent::SimpleCode, 0.7f, "Matched simple code keywords", kSimpleCodeKeywords},
    {Intent::Debug, 0.75f, "Matched debug/error keywords", kDebugKeywords},
    {Intent::Vision, 0.8f, "Matched vision-related keywords", kVisionKeywords},
    {Intent::Review, 0.7f, "Matched review/analysis keywords", kReviewKeywords},
    {Intent::Architecture, 0.7f, "Matched architecture/design keywords", kArchitectureKeywords},
    {Intent::Exploration, 0.7f, "Matched exploration/understanding keywords", kExplorationKeywords},
};
constexpr std::size_t kRuleCount = std::size(kRules);

// A multi-keyword automaton (Aho-Corasick, expanded into a full transition table over the bytes
// that occur in keywords) so that one pass over the text finds the earliest matching list.
// ASCII capitals share their lower-case letter's class, so ASCII text needs no lower-cased copy.
class KeywordMatcher {
 public:
  static constexpr std::uint8_t kNoMatch = std::numeric_limits<std::uint8_t>::max();

  KeywordMatcher() {
    classes_.fill(0);
    std::uint8_t next_class = 1;  // 0: every byte that no keyword holds
    for (const auto& rule : kRules)
      for (std::string_view keyword : rule.keywords)
        for (unsigned char c : keyword)
          if (classes_[c] == 0) classes_[c] = next_class++;
    class_count_ = next_class;
    for (unsigned char c = 'A'; c <= 'Z'; ++c)
      classes_[c] = classes_[static_cast<unsigned char>(c - 'A' + 'a')];

    // The trie, with -1 for a missing edge.
    std::vector<std::int32_t> trie(class_count_, -1);
    std::vector<std::uint8_t> best{kNoMatch};  // state -> earliest list ending there
    for (std::size_t r = 0; r < kRuleCount; ++r) {
      for (std::string_view keyword : kRules[r].keywords) {
        std::size_t state = 0;
        for (unsigned char c : keyword) {
          std::int32_t& edge = trie[state * class_count_ + classes_[c]];
          if (edge < 0) {
            edge = static_cast<std::int32_t>(best.size());
            best.push_back(kNoMatch);
            trie.resize(trie.size() + class_count_, -1);
          }
          state = static_cast<std::size_t>(trie[state * class_count_ + classes_[c]]);
        }
        best[state] = std::min(best[state], static_cast<std::uint8_t>(r));
      }
    }

    // Breadth-first: fill missing edges through the failure links and inherit their matches.
    const std::size_t states = best.size();
    std::vector<std::uint16_t> next(states * class_count_, 0);
    std::vector<std::uint16_t> fail(states, 0);
    std::deque<std::size_t> queue;
    for (std::size_t k = 0; k < class_count_; ++k) {
      const std::int32_t child = trie[k];
      if (child > 0) {
        next[k] = static_cast<std::uint16_t>(child);
        queue.push_back(static_cast<std::size_t>(child));
      }
    }
    while (!queue.empty()) {
      const std::size_t state = queue.front();
      queue.pop_front();
      best[state] = std::min(best[state], best[fail[state]]);
      for (std::size_t k = 0; k < class_count_; ++k) {
        const std::int32_t child = trie[state * class_count_ + k];
        const std::uint16_t via_fail = next[fail[state] * class_count_ + k];
        if (child > 0) {
          fail[static_cast<std::size_t>(child)] = via_fail;
          next[state * class_count_ + k] = static_cast<std::uint16_t>(child);
          queue.push_back(static_cast<std::size_t>(child));
        } else {
          next[state * class_count_ + k] = via_fail;
        }
      }
    }

    // Each entry holds the target's row offset and, in the top byte, the target's match, so the
    // scan needs one load per byte and no multiplication.
    table_.resize(next.size());
    for (std::size_t i = 0; i < next.size(); ++i)
      table_[i] = static_cast<std::uint32_t>(next[i] * class_count_) |
                  static_cast<std::uint32_t>(best[next[i]]) << 24;
  }

  // Lowers `best` to the index of the earliest list with a keyword inside `text`. Stops as soon
  // as the first list has matched, since nothing can beat it.
  void scan(std::string_view text, std::uint8_t& best) const {
    std::uint32_t row = 0;
    for (unsigned char c : text) {
      const std::uint32_t entry = table_[row + classes_[c]];
      row = entry & 0xFFFFFFu;
      if (const auto match = static_cast<std::uint8_t>(entry >> 24); match < best) {
        best = match;
        if (best == 0) return;
      }
    }
  }

 private:
  std::array<std::uint8_t, 256> classes_{};
  std::size_t class_count_ = 0;
  std::vector<std::uint32_t> table_;  // row + class -> target row | target match << 24
};

const KeywordMatcher& matcher() {
  static const KeywordMatcher instance;
  return instance;
}

bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The matcher folds ASCII capitals itself; other text needs the full Unicode lower-casing (which
// may even turn non-ASCII letters into ASCII ones, as the Kelvin sign into "k").
void scan_lowered(std::string_view text, std::uint8_t& best) {
  if (is_ascii(text)) {
    matcher().scan(text, best);
  } else {
    matcher().scan(text::to_lower(text), best);
  }
}

IntentClassification unknown(std::string_view reasoning) {
  return {Intent::Unknown, 0.3f, std::string(reasoning), std::nullopt};
}

}  // namespace

std::span<const KeywordRule> keyword_rules() { return kRules; }

IntentClassification classify_by_keywords(std::span<const wire::ChatMessage> messages) {
  const wire::ChatMessage* last_user = wire::last_user_message(messages);
  if (!last_user) return unknown("No user message found");

  std::uint8_t best = KeywordMatcher::kNoMatch;
  if (const auto* text = std::get_if<std::string>(&last_user->content)) {
    if (text->empty()) return unknown("No user message found");
    scan_lowered(*text, best);
  } else {
    const auto& parts = std::get<wire::ContentParts>(last_user->content);
    if (parts.empty()) return unknown("No user message found");
    // Scanning each text part afresh is the same as scanning them joined by "\n": no keyword
    // holds a line feed, so none can span two parts.
    for (const auto& part : parts) {
      if (const auto* text_part = std::get_if<wire::TextPart>(&part)) {
        scan_lowered(text_part->text, best);
        if (best == 0) break;
      }
    }
  }
  if (best == KeywordMatcher::kNoMatch) return unknown("No patterns matched, using default");
  const KeywordRule& rule = kRules[best];
  return {rule.intent, rule.confidence, std::string(rule.reasoning), std::nullopt};
}

}  // namespace tarnwick::intent
