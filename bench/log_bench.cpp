// Costs of a log statement: one the filter shuts out, and one that reaches only the daily file
// (formatted, laid out and queued; the writer thread alone touches the disk).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>

#include "log/file_writer.h"
#include "log/logger.h"

namespace tarnwick::log {
namespace {

void BM_LogDisabledEvent(benchmark::State& state) {
  Logger logger({.filter = *Filter::parse("warn"),
                 .console = ConsoleOutput{},
                 .file = std::nullopt,
                 .clock = system_clock()});
  Sink* previous = set_sink(&logger);
  const std::string model = "qwen2-vl-7b-instruct-q4_k_m";
  for (auto _ : state) {
    TW_DEBUG("tarnwick::server", "Chat completion request: model={} stream={}", model, false);
    benchmark::ClobberMemory();
  }
  set_sink(previous);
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
    writer = *FileWriter::start(std::move(*file), {});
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
BENCHMARK(BM_LogEnabledFileOnlyEvent)->ThreadRange(1, 4)->UseRealTime();

}  // namespace
}  // namespace tarnwick::log
