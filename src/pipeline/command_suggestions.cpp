#include "pipeline/command_suggestions.h"

#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "text/ascii.h"
#include "text/case.h"
#include "wire/message_content.h"

namespace tarnwick::pipeline {
namespace {

#if defined(__SSE2__)
// The bytes of a block equal to `c`, one bit each.
unsigned matches(__m128i block, char c) {
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, _mm_set1_epi8(c))));
}
#endif

// Looks for the first and the last byte of `needle` 16 places at a time and compares the rest
// only where both are there: a needle's first letter is common in prose, the pair is not.
bool contains(std::string_view text, std::string_view needle) {
  const std::size_t n = needle.size();
  if (n > text.size()) return false;
  std::size_t i = 0;
#if defined(__SSE2__)
  const std::size_t last = n - 1;
  for (; i + last + 16 <= text.size(); i += 16) {
    const auto* at = reinterpret_cast<const __m128i*>(text.data() + i);
    const auto* at_last = reinterpret_cast<const __m128i*>(text.data() + i + last);
    for (unsigned both = matches(_mm_loadu_si128(at), needle.front()) &
                         matches(_mm_loadu_si128(at_last), needle.back());
         both != 0; both &= both - 1)
      if (text.substr(i + static_cast<std::size_t>(__builtin_ctz(both)), n) == needle) return true;
  }
#endif
  return text.substr(i).find(needle) != std::string_view::npos;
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
  out.reserve(2);
  if (contains(text, "list") || contains(text, "show") || contains(text, "what's in")) {
    if (contains(text, "src")) {
      out.push_back(command("ls", {"-la", "src"}));
    } else if (contains(text, "test")) {
      out.push_back(command("ls", {"-la", "tests"}));
    }
  }
  if ((contains(text, "count") || contains(text, "how many")) && contains(text, "file"))
    out.push_back(command("find", {".", "-type", "f"}));
  return out;
}

}  // namespace tarnwick::pipeline
