#include "pipeline/command_suggestions.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "text/ascii.h"
#include "text/case.h"
#include "wire/message_content.h"

namespace tarnwick::pipeline {
namespace {

// The needles of a set that occur in `text`, bit k for kSet[k]. Each block of 16 places is
// checked for every needle's first and last byte at once; the rest of a needle is compared only
// where both are there: a needle's first letter is common in prose, the pair is not.
template <const auto& kSet>
unsigned occurring(std::string_view text) {
  constexpr std::size_t kCount = kSet.size();
  constexpr unsigned kAll = (1u << kCount) - 1;
  unsigned found = 0;
  const auto at = [&](std::size_t k, std::size_t from) {
    return text.compare(from, kSet[k].size(), kSet[k]) == 0;
  };
  std::size_t i = 0;
#if defined(__SSE2__)
  constexpr std::size_t kLongest = std::ranges::max(kSet, {}, &std::string_view::size).size();
  const auto load = [&](std::size_t from) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + from));
  };
  // Where in the block at `block` needle k may start, and any needle of the set.
  const auto pairs = [&](std::size_t k, std::size_t block) {
    return _mm_and_si128(
        _mm_cmpeq_epi8(load(block), _mm_set1_epi8(kSet[k].front())),
        _mm_cmpeq_epi8(load(block + kSet[k].size() - 1), _mm_set1_epi8(kSet[k].back())));
  };
  const auto any_pairs = [&]<std::size_t... K>(std::size_t block, std::index_sequence<K...>) {
    return (pairs(K, block) | ...);
  };
  for (; found != kAll && i + kLongest - 1 + 16 <= text.size(); i += 16) {
    if (_mm_movemask_epi8(any_pairs(i, std::make_index_sequence<kCount>())) == 0) continue;
    for (std::size_t k = 0; k < kCount; ++k) {
      if (found & (1u << k)) continue;
      for (auto both = static_cast<unsigned>(_mm_movemask_epi8(pairs(k, i))); both != 0;
           both &= both - 1)
        if (at(k, i + static_cast<std::size_t>(__builtin_ctz(both)))) {
          found |= 1u << k;
          break;
        }
    }
  }
#endif
  for (std::size_t k = 0; k < kCount; ++k)
    if (!(found & (1u << k)) && text.find(kSet[k], i) != std::string_view::npos) found |= 1u << k;
  return found;
}

// Plain ASCII text up to this size is lowered into a buffer the thread keeps.
constexpr std::size_t kKeptLowered = 64 * 1024;

// Lowers plain ASCII `text` into `out`; false, with `out` unfinished, at a byte outside ASCII.
bool lower_ascii(std::string_view text, std::string& out) {
  out.resize(text.size());
  const char* in = text.data();
  char* to = out.data();
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i before_a = _mm_set1_epi8('A' - 1);
  const __m128i after_z = _mm_set1_epi8('Z' + 1);
  const __m128i case_bit = _mm_set1_epi8('a' - 'A');
  for (; i + 16 <= text.size(); i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
    if (_mm_movemask_epi8(v) != 0) return false;
    // Signed compares are right here: every byte is below 0x80.
    const __m128i upper = _mm_and_si128(_mm_cmpgt_epi8(v, before_a), _mm_cmplt_epi8(v, after_z));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to + i),
                     _mm_add_epi8(v, _mm_and_si128(upper, case_bit)));
  }
#endif
  for (; i < text.size(); ++i) {
    if (static_cast<unsigned char>(in[i]) >= 0x80) return false;
    to[i] = text::ascii_lower(in[i]);
  }
  return true;
}

// The lower-cased text of `content`. Plain ASCII text (the usual message) is lowered into the
// thread's buffer, valid until the next call on the thread; any other text by the full Unicode
// mapping into `owned`.
std::string_view lowered_text(const wire::MessageContent& content, std::string& owned) {
  const auto* plain = std::get_if<std::string>(&content);
  if (plain && plain->size() <= kKeptLowered) {
    thread_local std::string kept;
    if (lower_ascii(*plain, kept)) return kept;
  }
  owned = plain ? text::to_lower(*plain)
                : wire::message_content_text(wire::lowercase_message_content(content));
  return owned;
}

// What is asked for, and what of.
constexpr std::array<std::string_view, 5> kAsks = {"list", "show", "what's in", "count",
                                                   "how many"};
constexpr unsigned kListing = 0b00111;
constexpr unsigned kCounting = 0b11000;
constexpr std::array<std::string_view, 3> kObjects = {"src", "test", "file"};
constexpr unsigned kSrc = 0b001;
constexpr unsigned kTest = 0b010;
constexpr unsigned kFile = 0b100;

LocalCommand command(std::string program, std::vector<std::string> args) {
  return {std::move(program), std::move(args), std::nullopt, false};
}

}  // namespace

std::vector<LocalCommand> maybe_suggest_commands(const config::ToolExecutionConfig& settings,
                                                 const intent::IntentClassification& verdict,
                                                 std::span<const wire::ChatMessage> messages) {
  if (!settings.enabled) return {};
  // A fixed bar, not the routing threshold; NaN fails the comparison.
  const bool wanted = verdict.intent == intent::Intent::Shell ||
                      (verdict.intent == intent::Intent::SimpleCode && verdict.confidence > 0.8f);
  if (!wanted) return {};
  return suggest_commands(messages);
}

std::vector<LocalCommand> suggest_commands(std::span<const wire::ChatMessage> messages) {
  const wire::ChatMessage* last_user = wire::last_user_message(messages);
  if (!last_user) return {};

  std::string owned;
  const std::string_view text = lowered_text(last_user->content, owned);
  std::vector<LocalCommand> out;
  const unsigned asks = occurring<kAsks>(text);
  if (asks == 0) return out;
  const unsigned objects = occurring<kObjects>(text);
  out.reserve(2);
  if (asks & kListing) {
    if (objects & kSrc) {
      out.push_back(command("ls", {"-la", "src"}));
    } else if (objects & kTest) {
      out.push_back(command("ls", {"-la", "tests"}));
    }
  }
  if ((asks & kCounting) && (objects & kFile)) out.push_back(command("find", {".", "-type", "f"}));
  return out;
}

}  // namespace tarnwick::pipeline
