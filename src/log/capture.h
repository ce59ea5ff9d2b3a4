// A sink for tests: records every event of every level while it is installed.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "log/log.h"

namespace tarnwick::log {

struct CapturedEvent {
  Level level;
  std::string target;
  std::string message;
};

// Installs itself on construction and restores the previous sink on destruction.
class CaptureSink final : public Sink {
 public:
  CaptureSink();
  ~CaptureSink() override;
  CaptureSink(const CaptureSink&) = delete;
  CaptureSink& operator=(const CaptureSink&) = delete;

  bool enabled(Level, std::string_view) const override { return true; }
  void write(Level level, std::string_view target, std::string_view message) override;

  std::vector<CapturedEvent> events() const;
  // Messages of the events with this target, in order.
  std::vector<std::string> messages(std::string_view target) const;
  void clear();

 private:
  Sink* const previous_;
  mutable std::mutex mutex_;
  std::vector<CapturedEvent> events_;  // guarded by mutex_
};

}  // namespace tarnwick::log
