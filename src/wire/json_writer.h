// The compact JSON writer under every writer of this module (not part of the module's contract).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "wire/json_value.h"

namespace tarnwick::wire::detail {

// Appends to a string through a raw cursor. The string's size runs ahead of what is written while
// the writer lives; the destructor cuts it back to the bytes written.
class JsonOut {
 public:
  explicit JsonOut(std::string& out);
  ~JsonOut();
  JsonOut(const JsonOut&) = delete;
  JsonOut& operator=(const JsonOut&) = delete;

  void reserve(std::size_t n) {
    if (static_cast<std::size_t>(end_ - p_) < n) grow(n);
  }
  void ch(char c) {
    reserve(1);
    *p_++ = c;
  }
  // A literal (a key with its quotes and colon, punctuation) that needs no escaping.
  void raw(std::string_view text) {
    reserve(text.size());
    std::memcpy(p_, text.data(), text.size());
    p_ += text.size();
  }
  void string(std::string_view text);
  // The escaped bytes of `text` with no quotation marks: a part of a string written piecewise.
  void string_part(std::string_view text) {
    reserve(text.size() + 16);
    escaped(text);
  }
  void u64(std::uint64_t value);
  void i64(std::int64_t value);
  void f64(double value);
  void f32(float value);
  void boolean(bool value) { raw(value ? std::string_view("true") : std::string_view("false")); }
  void value(const JsonValue& value);

 private:
  void grow(std::size_t n);
  // The escaped bytes of `text`, no quotation marks; needs room for the text and 16 more bytes.
  void escaped(std::string_view text);
  void object(const JsonObject& object);

  std::string& out_;
  char* p_;
  char* end_;
};

}  // namespace tarnwick::wire::detail
