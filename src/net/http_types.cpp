#include "net/http_types.h"

#include <algorithm>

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

// One pass: find_first_of would search the three bytes once for every byte of the text.
bool breaks_head(std::string_view text) {
  return std::any_of(text.begin(), text.end(),
                     [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

}  // namespace

bool is_writable_field(std::string_view name, std::string_view value) {
  return !breaks_head(name) && !breaks_head(value);
}

}  // namespace tarnwick::net
