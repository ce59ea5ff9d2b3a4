// The asynchronous runtime: one io_context run by one worker thread per logical processor.
// Workers only run handlers; nothing scheduled on them may block.
#pragma once

#include <exception>
#include <expected>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "net/asio.h"

namespace tarnwick::net {

class Runtime {
 public:
  // `threads` 0 means one per logical processor. Fails when a worker thread cannot be started.
  [[nodiscard]] static std::expected<std::unique_ptr<Runtime>, std::string> create(
      unsigned threads = 0);
  ~Runtime();  // stops the context and joins the workers
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& context() { return context_; }
  asio::any_io_executor executor() { return context_.get_executor(); }
  unsigned thread_count() const { return static_cast<unsigned>(workers_.size()); }

  // Runs `task` on the workers and waits for it on the calling thread, which must not be a
  // worker. An exception escaping the task is rethrown here.
  template <typename T>
  T block_on(Task<T> task) {
    std::promise<T> promise;
    auto future = promise.get_future();
    if constexpr (std::is_void_v<T>) {
      asio::co_spawn(context_, std::move(task), [&promise](std::exception_ptr e) {
        if (e)
          promise.set_exception(e);
        else
          promise.set_value();
      });
    } else {
      asio::co_spawn(context_, std::move(task), [&promise](std::exception_ptr e, T value) {
        if (e)
          promise.set_exception(e);
        else
          promise.set_value(std::move(value));
      });
    }
    return future.get();
  }

 private:
  Runtime() = default;

  asio::io_context context_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_;
  std::vector<std::thread> workers_;
};

}  // namespace tarnwick::net
