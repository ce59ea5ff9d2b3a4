// The failure of reading the configuration document: the YAML reader's own faults (syntax, more
// than one document, limits, unresolvable merge keys) and the record readers' refusals (invalid
// type or value, duplicate field). Where known it names the key path and the 1-based position.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace tarnwick::config {

struct ReadError {
  std::string message;  // e.g. "invalid type: sequence, expected a string"
  std::string
      path;  // e.g. "server.bind", "image-pipeline.allowed-extensions[2]"; empty at the root
  struct Mark {
    std::size_t line = 0;    // 1-based
    std::size_t column = 0;  // 1-based
    bool operator==(const Mark&) const = default;
  };
  std::optional<Mark> mark;

  bool operator==(const ReadError&) const = default;
};

// "path: message at line L column C"; the path part only when there is a path, the position part
// only when there is a mark.
std::string read_error_display(const ReadError& error);
// Error("path: message", line: L, column: C), the position part only when there is a mark.
std::string read_error_debug(const ReadError& error);

}  // namespace tarnwick::config
