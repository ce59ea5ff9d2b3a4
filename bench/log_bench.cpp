// Costs of a log statement: one the filter shuts out, and one that reaches only the daily file
// (formatted, laid out and queued; the writer thread alone touches the disk). The small queue
// shows the cost of a line dropped because the queue is full: the same, nothing waits.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>

#include "log/file_writer.h"
#include "log/logger.h"

namespace tarnwick::log {
namespace {

void BM_LogDisabledEvent(benchmark::State& state) {
  // One logger for all threads of a run, installed and removed by the first.
  static std::unique_ptr<Logger> logger;
  static Sink* previous = nullptr;
  if (state.thread_index() == 0) {
    logger = std::make_unique<Logger>(LoggerOptions{.filter = *Filter::parse("warn"),
                                                    .console = ConsoleOutput{},
                                                    .file = std::nullopt,
                                                    .clock = system_clock()});
    previous = set_sink(logger.get());
  }
  const std::string model = "qwen2-vl-7b-instruct-q4_k_m";
  for (auto _ : state) {
    TW_DEBUG("tarnwick::server", "Chat completion request: model={} stream={}", model, false);
    benchmark::ClobberMemory();
  }
  if (state.thread_index() == 0) {
    set_sink(previous);
    logger.reset();
  }
}
BENCHMARK(BM_LogDisabledEvent)->ThreadRange(1, 4);

void BM_LogEnabledFileOnlyEvent(benchmark::State& state) {
  static std::shared_ptr<FileWriter> writer;
  static std::unique_ptr<Logger> logger;
  static Sink* previous = nullptr;
  static std::filesystem::path dir;
  if (state.thread_index() == 0) {
    dir = std::filesystem::temp_directory_path() / "tw-log-bench";
    std::filesystem::remove_all(dir);
    auto file = DailyFile::open((dir / "bench.log").string(), std::chrono::system_clock::now());
    if (!file) {
      state.SkipWithError(file.error().to_string().c_str());
      return;
    }
    writer = *FileWriter::start(std::move(*file),
                                {.capacity = static_cast<std::size_t>(state.range(0))});
    logger = std::make_unique<Logger>(LoggerOptions{.filter = *Filter::parse("info"),
                                                    .console = std::nullopt,
                                                    .file = FileOutput{writer, false},
                                                    .clock = system_clock()});
    previous = set_sink(logger.get());
  }
  const std::string model = "qwen2-vl-7b-instruct-q4_k_m";
  for (auto _ : state)
    TW_INFO("tarnwick::server", "Chat completion request: model={} stream={}", model, false);
  if (state.thread_index() == 0) {
    state.counters["dropped"] = static_cast<double>(writer->dropped());
    set_sink(previous);
    writer->stop();
    logger.reset();
    writer.reset();
    std::filesystem::remove_all(dir);
  }
}
BENCHMARK(BM_LogEnabledFileOnlyEvent)
    ->ArgName("queue")
    ->Arg(1024)
    ->Arg(kFileQueueLines)
    ->ThreadRange(1, 4)
    ->UseRealTime();

}  // namespace
}  // namespace tarnwick::log
