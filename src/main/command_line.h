// The command line: the command description, the parsed `Args`, and the parser that prints help,
// version and usage errors. Parsing runs before configuration and logging exist, so its output goes
// straight to the standard streams.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "main/styled_text.h"

namespace tarnwick::main {

struct Args {
  std::filesystem::path config;          // the option's bytes as given, or "tarnwick.yaml"
  std::optional<std::string> log_level;  // present (possibly empty) only when given
};

enum class OptionAction {
  Set,      // takes exactly one value, at most once
  Help,     // prints the help, status 0
  Version,  // prints the version line, status 0
};

enum class ValueKind {
  Path,  // any non-empty byte string
  Text,  // any valid UTF-8, the empty text included
};

struct OptionSpec {
  std::string_view id;
  char short_name = 0;
  std::string_view long_name;
  std::string_view value_name;  // empty for flags
  std::optional<std::string_view> default_value;
  std::string_view help;
  OptionAction action = OptionAction::Set;
  ValueKind value_kind = ValueKind::Text;
};

struct Command {
  std::string_view name;
  std::string_view version;
  std::string_view about;
  std::vector<OptionSpec> options;  // in help order
};

// The proxy's command: --config, --log-level, --help, --version.
[[nodiscard]] Command build_command();

// How a parse ends without `Args`: the text to write and the exit status (0 for help and version
// on standard output, 2 for usage errors on standard error).
struct ParseStop {
  int status = 0;
  bool to_stderr = false;
  StyledText output;
};

// Parses `argv` (argv[0] is the program path and names the usage line). Pure: writes nothing.
[[nodiscard]] std::expected<Args, ParseStop> parse_command_line(const Command& command,
                                                                std::span<const std::string> argv);

// The process's arguments through `parse_command_line`. On a stop, writes its output (styled only
// when that stream is a terminal) and gives the status the process must end with.
[[nodiscard]] std::expected<Args, int> parse_args(int argc, const char* const* argv);

// Whether output to `fd` carries styling: a terminal, unless NO_COLOR, CLICOLOR=0 or TERM=dumb
// say otherwise; CLICOLOR_FORCE forces it.
[[nodiscard]] bool stream_wants_style(int fd);

}  // namespace tarnwick::main
