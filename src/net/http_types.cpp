#include "net/http_types.h"

#include <algorithm>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tarnwick::net {

std::optional<std::string_view> find_header(const Headers& headers, std::string_view name) {
  for (const auto& [key, value] : headers)
    if (key == name) return value;
  return std::nullopt;
}

bool is_field_value(std::string_view value) {
  if (!value.empty() && (value.front() == ' ' || value.front() == '\t' || value.back() == ' ' ||
                         value.back() == '\t'))
    return false;
  return std::none_of(value.begin(), value.end(), is_control_field_byte);
}

namespace {

// One pass, 16 bytes at a time: every field of every reply is checked.
bool breaks_head(std::string_view text) {
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i cr = _mm_set1_epi8('\r');
  const __m128i lf = _mm_set1_epi8('\n');
  const __m128i nul = _mm_setzero_si128();
  for (; i + 16 <= text.size(); i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i));
    const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, cr), _mm_cmpeq_epi8(v, lf)),
                                     _mm_cmpeq_epi8(v, nul));
    if (_mm_movemask_epi8(hit) != 0) return true;
  }
#endif
  return std::any_of(text.begin() + static_cast<std::ptrdiff_t>(i), text.end(),
                     [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

}  // namespace

bool has_invalid_field_byte(std::string_view lines) {
  std::size_t i = 0;
#if defined(__SSE2__)
  // 16 bytes at a time: the control bytes must be exactly the CRs and LFs, and each LF must
  // follow a CR (one from the block before counts), which also puts an LF after each CR.
  const __m128i tab = _mm_set1_epi8('\t');
  const __m128i del = _mm_set1_epi8(0x7f);
  const __m128i below_space = _mm_set1_epi8(0x1f);
  const __m128i cr = _mm_set1_epi8('\r');
  const __m128i lf = _mm_set1_epi8('\n');
  unsigned cr_before = 0;  // the last byte before the block was a CR
  for (; i + 16 <= lines.size(); i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(lines.data() + i));
    const __m128i control =
        _mm_andnot_si128(_mm_cmpeq_epi8(v, tab),
                         _mm_or_si128(_mm_cmpeq_epi8(_mm_max_epu8(v, below_space), below_space),
                                      _mm_cmpeq_epi8(v, del)));
    const auto controls = static_cast<unsigned>(_mm_movemask_epi8(control));
    if (controls == 0) {
      if (cr_before) return true;
      continue;
    }
    const auto crs = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, cr)));
    const auto lfs = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, lf)));
    const unsigned after_cr = ((crs << 1) | cr_before) & 0xffffu;
    if (controls != (crs | lfs) || lfs != after_cr) return true;
    cr_before = crs >> 15;
  }
  if (cr_before) {
    if (i == lines.size() || lines[i] != '\n') return true;
    ++i;
  }
#endif
  for (; i < lines.size(); ++i) {
    if (!is_control_field_byte(lines[i])) continue;
    if (lines[i] != '\r' || i + 1 == lines.size() || lines[i + 1] != '\n') return true;
    ++i;
  }
  return false;
}

bool is_writable_field(std::string_view name, std::string_view value) {
  return !breaks_head(name) && !breaks_head(value);
}

}  // namespace tarnwick::net
