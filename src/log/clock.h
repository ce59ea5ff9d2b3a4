// The wall clock the facility reads for line times and for the daily file's date. Replaceable so
// that tests can stand at any instant (a start just before UTC midnight, say).
#pragma once

#include <chrono>
#include <functional>

namespace tarnwick::log {

using TimePoint = std::chrono::system_clock::time_point;
// Must be callable from any thread at once.
using Clock = std::function<TimePoint()>;

inline Clock system_clock() {
  return [] { return std::chrono::system_clock::now(); };
}

}  // namespace tarnwick::log
