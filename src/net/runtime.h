// The asynchronous runtime: one single-threaded io_context per worker thread (one worker per CPU
// the process may use), and a main context run by whichever thread calls `block_on`. A connection
// with all its work lives on one worker, so its handlers never wake another thread. Workers only
// run handlers; nothing scheduled on them may block.
#pragma once

#include <exception>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "sys/io_error.h"
#include "net/asio.h"

namespace tarnwick::net {

class Runtime {
 public:
  // `threads` 0 means one per CPU the process may use (`usable_cpu_count`). Fails with the
  // system's error when a worker thread cannot be started.
  [[nodiscard]] static std::expected<std::unique_ptr<Runtime>, sys::IoError> create(
      unsigned threads = 0);
  ~Runtime();  // stops every context and joins the workers
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The first worker's context.
  asio::io_context& context() { return *workers_.front().context; }
  asio::io_context& context(unsigned worker) { return *workers_[worker].context; }
  // Every worker's executor, in worker order.
  std::vector<asio::any_io_executor> worker_executors();
  unsigned thread_count() const { return static_cast<unsigned>(workers_.size()); }
  // Whether `context` is a runtime's context: one thread at a time runs it.
  static bool runs_on_one_thread(asio::execution_context& context);

  // Runs `task` on the calling thread, which must not be a worker, and returns its result once it
  // ends; what it spawns on the workers runs there meanwhile. Calls must not overlap. An exception
  // escaping the task is rethrown here.
  template <typename T>
  T block_on(Task<T> task) {
    std::exception_ptr error;
    bool done = false;
    if constexpr (std::is_void_v<T>) {
      asio::co_spawn(main_, std::move(task), [&](std::exception_ptr e) {
        error = e;
        done = true;
      });
      run_main_until(done);
      if (error) std::rethrow_exception(error);
    } else {
      std::optional<T> result;
      asio::co_spawn(main_, std::move(task), [&](std::exception_ptr e, T value) {
        error = e;
        if (!e) result.emplace(std::move(value));
        done = true;
      });
      run_main_until(done);
      if (error) std::rethrow_exception(error);
      return std::move(*result);
    }
  }

 private:
  // An io_context whose pending handlers can be destroyed before any context is freed: a task's
  // frame may hold objects (an outgoing client's worker's pools) that reach into several contexts.
  class Context : public asio::io_context {
   public:
    using asio::execution_context::shutdown;
    explicit Context(int concurrency_hint);
  };

  struct Worker {
    std::unique_ptr<Context> context;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
    std::thread thread;
  };

  Runtime();
  void run_main_until(const bool& done);

  Context main_;
  std::vector<Worker> workers_;
};

}  // namespace tarnwick::net
