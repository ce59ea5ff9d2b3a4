/*
 * Polls a condition every 2 ms until a deadline; the last check after the loop gives `done` one
 * more chance when the deadline passed during a sleep.
 */
#include "support/eventually.h"

#include <thread>

namespace tarnwick::testing {

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return done();
}

}  // namespace tarnwick::testing
