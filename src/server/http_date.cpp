/*
 * Formats the current UTC second as an IMF-fixdate; each thread caches the text and the second it
 * was made for, so strftime runs at most once per second per thread.
 */
#include "server/http_date.h"

#include <chrono>
#include <ctime>

namespace tarnwick::server {

const std::string& http_date_now() {
  thread_local std::time_t cached_second = -1;
  thread_local std::string cached;
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  if (now != cached_second) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    char text[40];
    const std::size_t n = std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    cached.assign(text, n);
    cached_second = now;
  }
  return cached;
}

}  // namespace tarnwick::server
