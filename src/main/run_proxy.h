// The process: build the runtime, run the main task, and turn how it ends into output and an exit
// status. The main task parses the command line, loads the configuration, installs logging,
// writes the two start-up lines and runs the proxy server, which returns only with an error.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

#include "config/config_error.h"
#include "error/app_error.h"
#include "net/runtime.h"

namespace tarnwick::main {

// The main task's error value; `main` prints "Error: " and its debug form, then exits with 1.
using MainError = std::variant<config::ConfigError, error::AppError>;
[[nodiscard]] std::string main_error_debug(const MainError& error);

// An end decided before the main task could fail with an error value: help, version and usage
// errors (output already written, status 0 or 2), or a fatal stop (status 101, `report` still to
// be written to standard error).
struct ProcessStop {
  int status = 0;
  std::string report;
};

using MainOutcome = std::variant<MainError, ProcessStop>;

// The main task. Start-up and the accept loop run on the calling thread; connections are served on
// `runtime`'s workers. Returns only when start-up or serving failed. Whatever it holds (the
// log file writer among it) is released before it returns, so queued lines reach the file before
// the caller writes its error line.
[[nodiscard]] std::expected<void, MainOutcome> run_proxy(net::Runtime& runtime, int argc,
                                                         const char* const* argv);

// The whole process behind `main`; gives the exit status.
[[nodiscard]] int run_main(int argc, const char* const* argv);

// The quoted debug form of a path as the start-up line shows it: `text::debug_quoted` for its
// text, bytes that are not UTF-8 as \xNN.
[[nodiscard]] std::string path_debug_form(std::string_view bytes);

}  // namespace tarnwick::main
