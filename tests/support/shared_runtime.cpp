/*
 * Builds one two-worker runtime on the first call and returns that same one afterwards; a failed
 * build throws.
 */
#include "support/shared_runtime.h"

#include <stdexcept>

namespace tarnwick::testing {

net::Runtime& shared_runtime() {
  static const auto made = [] {
    auto runtime = net::Runtime::create(2);
    if (!runtime) throw std::runtime_error(sys::io_error_debug(runtime.error()));
    return std::move(*runtime);
  }();
  return *made;
}

}  // namespace tarnwick::testing
