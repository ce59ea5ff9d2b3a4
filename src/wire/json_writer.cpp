/*
 * Writes compact JSON into a caller's string through the raw cursor p_. The string's size is kept
 * ahead of the bytes written, so each write is a reserve check and then plain pointer stores. The
 * constructor and grow size the buffer without filling it, and the destructor trims it back to p_.
 * Strings are escaped a 16-byte SSE2 block at a time where available, then byte by byte. value
 * dispatches on the variant's index and recurses through arrays and objects.
 */
#include "wire/json_writer.h"

#include <algorithm>
#include <charconv>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "text/float_text.h"

namespace tarnwick::wire::detail {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Bytes 0x80 and above pass through unescaped, so UTF-8 sequences are copied as they are.
inline bool needs_escape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

// Writes the escape of c (a control character, quotation mark or backslash); at most 6 bytes.
inline char* write_escape(unsigned char c, char* o) {
  o[0] = '\\';
  switch (c) {
    case '"':
      o[1] = '"';
      return o + 2;
    case '\\':
      o[1] = '\\';
      return o + 2;
    case '\b':
      o[1] = 'b';
      return o + 2;
    case '\t':
      o[1] = 't';
      return o + 2;
    case '\n':
      o[1] = 'n';
      return o + 2;
    case '\f':
      o[1] = 'f';
      return o + 2;
    case '\r':
      o[1] = 'r';
      return o + 2;
    default:
      o[1] = 'u';
      o[2] = '0';
      o[3] = '0';
      o[4] = kHex[c >> 4];
      o[5] = kHex[c & 0xF];
      return o + 6;
  }
}

}  // namespace

JsonOut::JsonOut(std::string& out) : out_(out) {
  const std::size_t used = out_.size();
  // Keeps the bytes already in out and opens at least 256 more. The lambda returns the full size,
  // so the new bytes stay unset until written.
  const std::size_t size = std::max<std::size_t>(out_.capacity(), used + 256);
  out_.resize_and_overwrite(size, [](char*, std::size_t n) { return n; });
  p_ = out_.data() + used;
  end_ = out_.data() + out_.size();
}

JsonOut::~JsonOut() { out_.resize(static_cast<std::size_t>(p_ - out_.data())); }

// At least doubles the size, or grows more when n needs it: size 256 with 250 used and n 40 gives
// max(512, 290) = 512. The buffer may move, so p_ and end_ are rebuilt from the offset.
void JsonOut::grow(std::size_t n) {
  const std::size_t used = static_cast<std::size_t>(p_ - out_.data());
  const std::size_t size = std::max(out_.size() * 2, used + n);
  out_.resize_and_overwrite(size, [](char*, std::size_t m) { return m; });
  p_ = out_.data() + used;
  end_ = out_.data() + out_.size();
}

void JsonOut::string(std::string_view text) {
  // Room for the text, both quotation marks and one block of overrun for the vector stores.
  reserve(text.size() + 2 + 16);
  *p_++ = '"';
  escaped(text);
  *p_++ = '"';
}

void JsonOut::escaped(std::string_view text) {
  const char* in = text.data();
  const char* const e = in + text.size();
  // A local cursor: through the member, every store of text would reload and store it again.
  char* out = p_;
  for (;;) {
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i low = _mm_set1_epi8(0x1F);
    // Each block is stored before it is tested, so a block with no escape costs one store. Bytes
    // stored past an escape are overwritten later, and the 16 spare bytes keep the store inside
    // the buffer.
    while (e - in >= 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out), v);
      const __m128i hit =
          _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                       _mm_cmpeq_epi8(_mm_max_epu8(v, low), low));
      const int bits = _mm_movemask_epi8(hit);
      if (bits == 0) {
        in += 16;
        out += 16;
        continue;
      }
      // The lowest set bit marks the first byte to escape: bits 0b1000 gives k = 3, so three clean
      // bytes are kept.
      const int k = __builtin_ctz(static_cast<unsigned>(bits));
      in += k;
      out += k;
      break;
    }
#endif
    while (in != e && !needs_escape(static_cast<unsigned char>(*in))) *out++ = *in++;
    if (in == e) break;
    const auto c = static_cast<unsigned char>(*in++);
    // The escape may take up to 6 bytes: keep room for it and the rest of the text.
    p_ = out;
    // grow reads p_ for the written length and may move the buffer, so p_ is synced first and out
    // is taken back from it. The 16 keeps room for the next block stores.
    reserve(static_cast<std::size_t>(e - in) + 6 + 1 + 16);
    out = write_escape(c, p_);
  }
  p_ = out;
}

void JsonOut::u64(std::uint64_t value) {
  reserve(24);
  p_ = std::to_chars(p_, p_ + 24, value).ptr;
}

void JsonOut::i64(std::int64_t value) {
  reserve(24);
  p_ = std::to_chars(p_, p_ + 24, value).ptr;
}

void JsonOut::f64(double value) {
  reserve(text::kShortestJsonMaxSize);
  p_ += text::format_shortest(value, text::FloatLayout::Json, p_);
}

void JsonOut::f32(float value) {
  reserve(text::kShortestJsonMaxSize);
  p_ += text::format_shortest(value, text::FloatLayout::Json, p_);
}

void JsonOut::value(const JsonValue& value) {
  switch (value.value.index()) {
    case 0:
      raw("null");
      return;
    case 1:
      boolean(std::get<bool>(value.value));
      return;
    case 2:
      u64(std::get<std::uint64_t>(value.value));
      return;
    case 3:
      i64(std::get<std::int64_t>(value.value));
      return;
    case 4:
      f64(std::get<double>(value.value));
      return;
    case 5:
      string(std::get<std::string>(value.value));
      return;
    case 6: {
      const auto& array = std::get<JsonArray>(value.value);
      ch('[');
      for (std::size_t i = 0; i < array.size(); ++i) {
        if (i != 0) ch(',');
        this->value(array[i]);
      }
      ch(']');
      return;
    }
    default:
      object(std::get<JsonObject>(value.value));
      return;
  }
}

void JsonOut::object(const JsonObject& object) {
  bool sorted = true;
  for (std::size_t i = 1; i < object.size() && sorted; ++i) {
    // The order must be strict, so a repeated key such as "a","a" also takes the sorting path.
    sorted = object[i - 1].first < object[i].first;
  }
  ch('{');
  if (sorted) {
    for (std::size_t i = 0; i < object.size(); ++i) {
      if (i != 0) ch(',');
      string(object[i].first);
      ch(':');
      value(object[i].second);
    }
  } else {
    // A value built by code may hold members out of order or repeated: write them sorted, of
    // repeated keys the last.
    std::vector<const JsonObject::value_type*> members;
    members.reserve(object.size());
    for (const auto& m : object) members.push_back(&m);
    // The stable sort keeps repeated keys in their first order, so the last of each run is the
    // last in the object: b:1, a:2, b:3 is written as {"a":2,"b":3}.
    std::stable_sort(members.begin(), members.end(),
                     [](const auto* a, const auto* b) { return a->first < b->first; });
    // A flag, not i, decides the comma, since skipped duplicates can come first.
    bool first = true;
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (i + 1 < members.size() && members[i + 1]->first == members[i]->first) continue;
      if (!first) ch(',');
      first = false;
      string(members[i]->first);
      ch(':');
      value(members[i]->second);
    }
  }
  ch('}');
}

}  // namespace tarnwick::wire::detail
