// The process: build the runtime, run the main task, and turn its outcome into an exit status.
#pragma once

namespace tarnwick::main {

// The whole process behind `main`; gives the exit status.
[[nodiscard]] int run_main(int argc, const char* const* argv);

}  // namespace tarnwick::main
