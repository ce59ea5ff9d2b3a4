#include "net/http_types.h"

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
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte != '\t' && (byte < 0x20 || byte == 0x7f)) return false;
  }
  return true;
}

bool is_writable_field(std::string_view name, std::string_view value) {
  constexpr std::string_view kBreaking("\r\n\0", 3);
  return name.find_first_of(kBreaking) == std::string_view::npos &&
         value.find_first_of(kBreaking) == std::string_view::npos;
}

}  // namespace tarnwick::net
