/*
 * Records log events in memory for tests, with one mutex guarding the list so that writers on any
 * thread and readers can run at the same time.
 */
#include "log/capture.h"

namespace tarnwick::log {

// previous_ is initialized from set_sink, so installing this sink and remembering the earlier one
// happen in one step.
CaptureSink::CaptureSink() : previous_(set_sink(this)) {}
CaptureSink::~CaptureSink() { set_sink(previous_); }

void CaptureSink::write(Level level, std::string_view target, std::string_view message) {
  std::lock_guard lock(mutex_);
  events_.push_back({level, std::string(target), std::string(message)});
}

std::vector<CapturedEvent> CaptureSink::events() const {
  std::lock_guard lock(mutex_);
  // Returns a copy taken under the lock, so the caller can read it while logging goes on.
  return events_;
}

std::vector<std::string> CaptureSink::messages(std::string_view target) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& e : events_)
    if (e.target == target) out.push_back(e.message);
  return out;
}

void CaptureSink::clear() {
  std::lock_guard lock(mutex_);
  events_.clear();
}

}  // namespace tarnwick::log
