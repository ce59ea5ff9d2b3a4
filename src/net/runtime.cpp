#include "net/runtime.h"

#include <algorithm>
#include <system_error>

#include "log/log.h"

namespace tarnwick::net {

std::expected<std::unique_ptr<Runtime>, std::string> Runtime::create(unsigned threads) {
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  std::unique_ptr<Runtime> runtime(new Runtime());
  runtime->guard_.emplace(runtime->context_.get_executor());
  try {
    for (unsigned i = 0; i < threads; ++i)
      runtime->workers_.emplace_back([ctx = &runtime->context_] {
        // A handler that throws must not take the worker down with it.
        for (;;) {
          try {
            ctx->run();
            return;
          } catch (const std::exception& e) {
            TW_ERROR("tarnwick", "task failed: {}", e.what());
          } catch (...) {
            TW_ERROR("tarnwick", "task failed");
          }
        }
      });
  } catch (const std::system_error& e) {
    return std::unexpected(std::string(e.what()));  // the destructor joins those started
  }
  return runtime;
}

Runtime::~Runtime() {
  guard_.reset();
  context_.stop();
  for (auto& worker : workers_)
    if (worker.joinable()) worker.join();
}

}  // namespace tarnwick::net
