// The help the command prints when invoked as tarnwick.exe, byte for byte.
#pragma once

namespace tarnwick::main::expected {

inline constexpr const char* kHelp =
    "Local LLM preprocessor - guards the boundary between workspace and remote inference APIs\n"
    "\n"
    "Usage: tarnwick.exe [OPTIONS]\n"
    "\n"
    "Options:\n"
    "  -c, --config <CONFIG>        Configuration file path [default: tarnwick.yaml]\n"
    "  -l, --log-level <LOG_LEVEL>  Log level (trace, debug, info, warn, error)\n"
    "  -h, --help                   Print help\n"
    "  -V, --version                Print version\n";

}  // namespace tarnwick::main::expected
