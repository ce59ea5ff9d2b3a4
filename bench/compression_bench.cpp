// Compression cost on a long listing: counting lines, and cutting to the limit when over it.
#include <benchmark/benchmark.h>

#include <string>

#include "pipeline/compression.h"

namespace {

// `lines` lines in ls -l style, each ending in CRLF; the index in each file name keeps the lines
// distinct.
std::string listing(std::size_t lines) {
  std::string text;
  for (std::size_t i = 0; i < lines; ++i)
    text +=
        "-rw-r--r--  1 dev  staff  4096 Dec 15 19:30 src/module_" + std::to_string(i) + ".cpp\r\n";
  return text;
}

void BM_CompressTextOverLimit(benchmark::State& state) {
  const std::string text = listing(static_cast<std::size_t>(state.range(0)));
  // With the default limit, both 30 and 3000 lines are over it, so every run takes the cutting
  // path.
  const tarnwick::config::TextCompressionConfig settings;  // limit 20
  for (auto _ : state) benchmark::DoNotOptimize(tarnwick::pipeline::compress_text(settings, text));
  // Bytes processed is the input size times iterations, so the two cases give comparable rates.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_CompressTextWithinLimit(benchmark::State& state) {
  const std::string text = listing(static_cast<std::size_t>(state.range(0)));
  tarnwick::config::TextCompressionConfig settings;
  // The limit is set to the text's byte count, which is always larger than its line count, so
  // nothing is cut.
  settings.max_files_in_listing = text.size();
  for (auto _ : state) benchmark::DoNotOptimize(tarnwick::pipeline::compress_text(settings, text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

}  // namespace

BENCHMARK(BM_CompressTextOverLimit)->Arg(30)->Arg(3000);
BENCHMARK(BM_CompressTextWithinLimit)->Arg(30)->Arg(3000);
