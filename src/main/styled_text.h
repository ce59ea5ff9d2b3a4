// Terminal text with its styling kept apart, rendered either plain or with ANSI escape codes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnwick::main {

enum class Style : std::uint8_t {
  Plain,
  Header,   // bold, underlined: "Usage:", "Options:"
  Error,    // bold red: the "error:" label
  Literal,  // bold: option names, the program name
  Invalid,  // bold yellow: the argument at fault
  Valid,    // green: the "tip:" label
};

class StyledText {
 public:
  StyledText& add(std::string_view text, Style style = Style::Plain);
  StyledText& add(const StyledText& other);

  // The text without any escape code.
  [[nodiscard]] std::string plain() const;
  // The text with each styled run between its codes and a reset.
  [[nodiscard]] std::string ansi() const;
  [[nodiscard]] std::string render(bool styled) const { return styled ? ansi() : plain(); }

 private:
  std::vector<std::pair<std::string, Style>> runs_;
};

}  // namespace tarnwick::main
