#include "log/log.h"

#include <atomic>

namespace tarnwick::log {
namespace {
std::atomic<Sink*> g_sink{nullptr};
}  // namespace

void set_sink(Sink* sink) { g_sink.store(sink, std::memory_order_release); }

bool enabled(Level level, std::string_view target) {
  Sink* sink = g_sink.load(std::memory_order_acquire);
  return sink != nullptr && sink->enabled(level, target);
}

void emit(Level level, std::string_view target, std::string_view message) {
  if (Sink* sink = g_sink.load(std::memory_order_acquire)) sink->write(level, target, message);
}

}  // namespace tarnwick::log
