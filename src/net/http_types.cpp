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

bool is_writable_field(std::string_view name, std::string_view value) {
  constexpr std::string_view kBreaking("\r\n\0", 3);
  return name.find_first_of(kBreaking) == std::string_view::npos &&
         value.find_first_of(kBreaking) == std::string_view::npos;
}

}  // namespace tarnwick::net
