// Chat calls to a fake local model over kept-alive connections: one after another, and 64 at a
// time. The fake counts the connections it accepted; a client that pools them keeps that number
// at the level of concurrency, whatever the number of calls. The argument is the number of worker
// threads: 0 for one per CPU the process may use (as the proxy runs), 1 for a single worker.
#include <benchmark/benchmark.h>

#include <atomic>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <memory>

#include "llm/llm_client.h"
#include "net/runtime.h"
#include "support/fake_http_server.h"

namespace tarnwick {
namespace {

constexpr const char* kReply =
    R"({"id":"c1","object":"chat.completion","created":1,"model":"m","choices":[{"index":0,)"
    R"("message":{"role":"assistant","content":"{\"intent\":\"SHELL\",\"confidence\":0.9}"},)"
    R"("finish_reason":"stop"}],"usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":3}})";

struct Setup {
  std::unique_ptr<net::Runtime> runtime;
  testing::FakeHttpServer model{{}, 4};
  llm::LlmClient client;

  // `workers` 0: one per CPU the process may use, as the proxy runs.
  explicit Setup(unsigned workers)
      : runtime(std::move(*net::Runtime::create(workers))), client(make_client(model)) {
    model.reply_with(testing::FakeReply::json(kReply));
  }
  static llm::LlmClient make_client(const testing::FakeHttpServer& model) {
    config::LlmConfig settings;
    settings.endpoint = model.url("/v1/chat/completions");
    return std::move(*llm::LlmClient::create(settings));
  }
  net::Task<bool> one_call() const {
    std::vector<wire::ChatMessage> messages(1);
    messages[0].content = std::string("list the files in src");
    auto reply = co_await client.chat(std::move(messages), std::nullopt, "sys");
    co_return reply.has_value();
  }
};

void report(benchmark::State& state, const Setup& setup, std::int64_t calls, bool ok) {
  state.SetItemsProcessed(calls);
  state.counters["connections"] = static_cast<double>(setup.model.connections_accepted());
  state.counters["calls"] = static_cast<double>(calls);
  if (!ok) state.SkipWithError("a call failed");
}

void BM_LlmChatSequential(benchmark::State& state) {
  Setup setup(static_cast<unsigned>(state.range(0)));
  constexpr int kBatch = 100;
  std::int64_t calls = 0;
  bool ok = true;
  for (auto _ : state) {
    ok = setup.runtime->block_on([&]() -> net::Task<bool> {
      bool all = true;
      for (int i = 0; i < kBatch; ++i) all = co_await setup.one_call() && all;
      co_return all;
    }()) &&
         ok;
    calls += kBatch;
  }
  report(state, setup, calls, ok);
}
BENCHMARK(BM_LlmChatSequential)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

using Channel = net::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

void BM_LlmChatConcurrent64(benchmark::State& state) {
  Setup setup(static_cast<unsigned>(state.range(0)));
  constexpr int kWidth = 64;
  std::int64_t calls = 0;
  bool ok = true;
  for (auto _ : state) {
    ok = setup.runtime->block_on([&]() -> net::Task<bool> {
      auto executor = co_await net::asio::this_coro::executor;
      auto failed = std::make_shared<std::atomic<int>>(0);
      auto finished = std::make_shared<Channel>(executor, kWidth);
      for (int i = 0; i < kWidth; ++i)
        net::asio::co_spawn(executor, setup.one_call(),
                            [failed, finished](std::exception_ptr e, bool r) {
                              if (e || !r) ++*failed;
                              finished->try_send(boost::system::error_code());
                            });
      for (int i = 0; i < kWidth; ++i) co_await finished->async_receive(net::asio::use_awaitable);
      co_return *failed == 0;
    }()) &&
         ok;
    calls += kWidth;
  }
  report(state, setup, calls, ok);
}
BENCHMARK(BM_LlmChatConcurrent64)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace tarnwick
