// One runtime of two workers for the tests of a module that awaits its calls on a worker.
#pragma once

#include "net/runtime.h"

namespace tarnwick::testing {

// Made on first use, kept to the end of the process.
net::Runtime& shared_runtime();

}  // namespace tarnwick::testing
