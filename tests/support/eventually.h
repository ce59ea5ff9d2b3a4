// A bounded wait for a condition another thread brings about.
#pragma once

#include <chrono>
#include <functional>

namespace tarnwick::testing {

// Polls `done` until it holds or `timeout` passes; true when it held.
bool eventually(const std::function<bool()>& done,
                std::chrono::milliseconds timeout = std::chrono::seconds(5));

}  // namespace tarnwick::testing
