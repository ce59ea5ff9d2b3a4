#include "net/runtime.h"

#include <algorithm>
#include <system_error>

#include "log/log.h"
#include "net/cpu_budget.h"

namespace tarnwick::net {
namespace {

// One thread runs each context: with this hint Asio queues the completions a handler starts on
// that thread's private queue and never wakes another thread for them. Its locks stay.
constexpr int kOneThread = 1;

// Runs one handler at a time; a handler that throws must not take the thread down with it.
template <typename Step>
void run_guarded(Step step) {
  try {
    step();
  } catch (const std::exception& e) {
    TW_ERROR("tarnwick", "task failed: {}", e.what());
  } catch (...) {
    TW_ERROR("tarnwick", "task failed");
  }
}

// Present in every context a runtime makes; public services cannot be asked about the thread count.
class OneThread : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit OneThread(asio::execution_context& context) : service(context) {}

 private:
  void shutdown() override {}
};

}  // namespace

Runtime::Context::Context(int concurrency_hint) : asio::io_context(concurrency_hint) {
  asio::make_service<OneThread>(*this);
}

bool Runtime::runs_on_one_thread(asio::execution_context& context) {
  return asio::has_service<OneThread>(context);
}

Runtime::Runtime() : main_(kOneThread) {}

std::expected<std::unique_ptr<Runtime>, sys::IoError> Runtime::create(unsigned threads) {
  if (threads == 0) threads = usable_cpu_count();
  std::unique_ptr<Runtime> runtime(new Runtime());
  runtime->workers_.resize(threads);
  for (auto& worker : runtime->workers_) {
    worker.context = std::make_unique<Context>(kOneThread);
    worker.guard.emplace(worker.context->get_executor());
  }
  try {
    for (auto& worker : runtime->workers_)
      worker.thread = std::thread([ctx = worker.context.get()] {
        for (;;) {
          bool ended = false;
          run_guarded([&] {
            ctx->run();
            ended = true;
          });
          if (ended) return;
        }
      });
  } catch (const std::system_error& e) {
    return std::unexpected(sys::IoError::from(e.code()));  // the destructor joins those started
  }
  return runtime;
}

Runtime::~Runtime() {
  for (auto& worker : workers_) {
    worker.guard.reset();
    worker.context->stop();
  }
  for (auto& worker : workers_)
    if (worker.thread.joinable()) worker.thread.join();
  main_.stop();
  // Frames still pending are destroyed while every context is still there to be reached.
  for (auto& worker : workers_) worker.context->shutdown();
  main_.shutdown();
}

std::vector<asio::any_io_executor> Runtime::worker_executors() {
  std::vector<asio::any_io_executor> executors;
  executors.reserve(workers_.size());
  for (auto& worker : workers_) executors.push_back(worker.context->get_executor());
  return executors;
}

void Runtime::run_main_until(const bool& done) {
  // Work spawned elsewhere may finish the task while the main context holds no work of its own.
  auto guard = asio::make_work_guard(main_);
  main_.restart();
  while (!done) run_guarded([&] { main_.run_one(); });
}

}  // namespace tarnwick::net
