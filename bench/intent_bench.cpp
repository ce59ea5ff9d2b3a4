// Keyword classification cost on one long user message: it must stay linear in the text size.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "intent/keyword_classifier.h"

namespace {

using tarnwick::intent::classify_by_keywords;
using tarnwick::intent::Intent;
using tarnwick::wire::ChatMessage;
using tarnwick::wire::Role;

// Prose that no keyword matches, so the whole text is scanned (the worst case).
std::vector<ChatMessage> user_message(std::size_t bytes, std::string_view filler) {
  // Reserving one filler beyond `bytes` covers the overshoot of the loop, so the appends never
  // reallocate.
  std::string text;
  text.reserve(bytes + filler.size());
  while (text.size() < bytes) text += filler;
  // Cuts to exactly `bytes`; with the non-ASCII filler the cut can fall inside a multi-byte
  // character.
  text.resize(bytes);
  ChatMessage m;
  m.role = Role::User;
  m.content = std::move(text);
  std::vector<ChatMessage> messages{ChatMessage{Role::System, std::string("be brief"), {}, {}, {}},
                                    std::move(m)};
  // Aborts if any keyword matches, so every run measures a scan of the whole text.
  if (classify_by_keywords(messages).intent != Intent::Unknown) std::abort();
  return messages;
}

void run(benchmark::State& state, std::string_view filler) {
  const auto messages = user_message(static_cast<std::size_t>(state.range(0)), filler);
  for (auto _ : state) benchmark::DoNotOptimize(classify_by_keywords(messages));
  // Bytes per iteration is the message length, so throughput should stay flat between sizes if
  // cost is linear.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_ClassifyByKeywordsAscii(benchmark::State& state) {
  run(state, "Alpha Beta gamma, DELTA epsilon zeta; eta theta iota kappa lambda mu nu xi. ");
}
void BM_ClassifyByKeywordsNonAscii(benchmark::State& state) {
  run(state, "Grüße aus Köln, ÄRGER über Übel; naïve façade, ΟΔΟΣ καλή. ");
}

}  // namespace

// 2 << 10 is 2048 bytes and 200 << 10 is 204800; the hundredfold step shows how cost grows with
// size.
BENCHMARK(BM_ClassifyByKeywordsAscii)->Arg(2 << 10)->Arg(200 << 10);
BENCHMARK(BM_ClassifyByKeywordsNonAscii)->Arg(2 << 10)->Arg(200 << 10);
