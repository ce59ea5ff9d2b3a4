#include "main/run_proxy.h"

#include "main/command_line.h"

namespace tarnwick::main {

int run_main(int argc, const char* const* argv) {
  auto args = parse_args(argc, argv);
  if (!args) return args.error();
  return 0;
}

}  // namespace tarnwick::main
