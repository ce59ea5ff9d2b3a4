// Reading and writing of chat-completion requests, side by side with RapidJSON's DOM parse (with
// and without UTF-8 validation) and its Writer on the same bytes. Prints the ratios at the end.
#include <benchmark/benchmark.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstdio>
#include <map>
#include <random>
#include <string>

#include "wire/chat_request.h"

namespace {

using tarnwick::wire::ChatCompletionRequest;

// ---- generated requests

// A JSON string literal; with ascii_only every non-ASCII character becomes \u escapes (surrogate
// pairs above U+FFFF), as clients that write "ensure ASCII" JSON send it.
std::string lit(std::string_view s, bool ascii_only = false) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\r':
        out += "\\r";
        continue;
      default:
        break;
    }
    if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else if (c >= 0x80 && ascii_only) {
      std::uint32_t cp;
      std::size_t n;
      // The lead byte gives the sequence length (0xF0 and up: 4, 0xE0 and up: 3, otherwise 2), and
      // its low bits start the code point.
      if (c >= 0xF0) {
        cp = c & 0x07;
        n = 4;
      } else if (c >= 0xE0) {
        cp = c & 0x0F;
        n = 3;
      } else {
        cp = c & 0x1F;
        n = 2;
      }
      // Each continuation byte adds 6 bits. The input must be well-formed UTF-8 with complete
      // sequences, because s[i + k] is read without a bounds check.
      for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (s[i + k] & 0x3F);
      // Skips the continuation bytes just consumed; the loop's ++i moves past the lead byte.
      i += n - 1;
      // Two six-character escapes plus the terminator need 13 bytes, which fits in 16.
      char buf[16];
      if (cp >= 0x10000) {
        cp -= 0x10000;
        std::snprintf(buf, sizeof buf, "\\u%04x\\u%04x", 0xD800 + (cp >> 10),
                      0xDC00 + (cp & 0x3FF));
      } else {
        std::snprintf(buf, sizeof buf, "\\u%04x", cp);
      }
      out += buf;
    } else {
      // All other bytes are copied as they are, including raw UTF-8 when ascii_only is false.
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// content_json is spliced in unquoted, so it must already be JSON: a lit() string or a content
// array.
std::string message(const char* role, const std::string& content_json) {
  return std::string(R"({"role":")") + role + R"(","content":)" + content_json + "}";
}

// Holds quotes, backslashes, newlines and a tab, so lit() has escaping work to do on it.
const char* const kCode =
    "fn handle(req: &Request) -> Result<Response, Error> {\n"
    "    let body = req.body().ok_or_else(|| Error::new(\"missing body\"))?;\n"
    "    for (i, line) in body.lines().enumerate() {\n"
    "        if line.contains(\"\\\\\") { println!(\"{}: {}\", i, line.trim()); }\n"
    "    }\n"
    "\tOk(Response::json(&serde_json::json!({\"ok\": true, \"path\": \"C:\\\\tmp\"})))\n"
    "}\n";
const char* const kLog =
    "2026-12-15T10:22:31.123Z ERROR worker{id=7}: request failed: \"connection reset\" "
    "path=/v1/chat/completions retry=3\n"
    "2026-12-15T10:22:31.456Z  WARN cache: évincé 12 entrées — Größe überschritten \xe2\x9c\x94 "
    "\xf0\x9f\x94\xa5 \xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\xe3\x83\xad\xe3\x82\xb0\n"
    "\tat com.example.Service.run(Service.java:42)\n";

// A function tool with a nested JSON-schema parameter object; only the name and description change
// with i.
std::string tool(int i) {
  return R"({"type":"function","function":{"name":"tool_)" + std::to_string(i) +
         R"(","description":"Runs step )" + std::to_string(i) +
         R"( of the build and reports what it found","parameters":{"type":"object","properties":)"
         R"({"path":{"type":"string","description":"File or folder to look at"},)"
         R"("depth":{"type":"integer","minimum":0,"maximum":16},"flags":{"type":"array",)"
         R"("items":{"type":"string","enum":["a","b","c"]}},"verbose":{"type":"boolean"},)"
         R"("limits":{"type":"object","properties":{"time":{"type":"number"},)"
         R"("memory":{"type":"number"}}}},"required":["path"],"additionalProperties":false}}})";
}

// Six plain-text messages with sampling fields and a stop list; the ratio table labels this size
// 1.5 KB.
std::string small_request() {
  std::string messages =
      message("system", lit("You are a careful coding assistant. Answer briefly and show the "
                            "commands you would run. Never invent file names.")) +
      "," +
      message("user", lit("In my repository the build fails after the last merge with the "
                          "error `undefined reference to tarnwick::wire::read_json_value`. The "
                          "CMake file globs every source under src/. What should I check first, "
                          "and how do I list the symbols in the static library?")) +
      "," +
      message("assistant", lit("Check that the source defining it is inside src/ and re-run "
                               "cmake so the glob sees it; then `nm -C libtarnwick_core.a | grep "
                               "read_json_value` lists the symbol.")) +
      "," +
      message("user", lit("It is there. nm shows it as U in one object and T in another. The "
                          "link line lists the library before the test objects. Is that it?")) +
      "," +
      message("assistant", lit("Yes: a static library is searched once, at its place on the "
                               "link line, so only symbols already wanted are taken from it. Put "
                               "the library after the objects that use it, or let CMake link it "
                               "with target_link_libraries so the order comes out right.")) +
      "," +
      message("user",
              lit("Moved it after the objects and the link works now. Can you also "
                  "tell me why nm prints the names demangled with -C, and whether "
                  "\"W\" marks weak symbols in the same listing? The toolchain is GCC 12 with "
                  "binutils 2.40 on Debian 12; the tests link with -fsanitize=address."));
  // The stop string's \n stays an escape inside JSON because the raw literal keeps the backslash.
  return R"({"model":"gpt-4o-mini","messages":[)" + messages +
         R"(],"temperature":0.2,"top_p":0.95,"max_tokens":512,"stream":false,"stop":["\n\nUser:"],)"
         R"("user":"dev-42"})";
}

// Forty messages cycle through four shapes by i % 4: plain user text, a content array of text and
// image parts, an assistant tool call whose arguments are JSON inside a string, and a tool reply.
std::string medium_request() {
  std::string messages;
  for (int i = 0; i < 40; ++i) {
    if (!messages.empty()) messages += ",";
    const std::string words = "Step " + std::to_string(i) + ": " + kLog + kLog;
    switch (i % 4) {
      case 0:
        messages += message("user", lit(words + kCode + kCode + kCode));
        break;
      case 1:
        messages += R"({"role":"user","content":[{"type":"text","text":)" + lit(words) +
                    R"(},{"type":"image_url","image_url":{"url":"https://img.example/)" +
                    std::to_string(i) + R"(.png","detail":"low"}},{"type":"text","text":)" +
                    lit(std::string(kCode) + kCode) + "}]}";
        break;
      case 2:
        messages += R"({"role":"assistant","content":)" + lit(words) +
                    R"(,"tool_calls":[{"id":"call_)" + std::to_string(i) +
                    R"(","type":"function","function":{"name":"tool_3","arguments":)" +
                    lit(R"({"path":"src/wire/json_reader.cpp","depth":2,"flags":["a"]})") + "}}]}";
        break;
      default:
        // This case has i % 4 == 3, so i - 1 is the assistant message with the tool call, and the
        // reply refers to its id.
        messages += R"({"role":"tool","tool_call_id":"call_)" + std::to_string(i - 1) +
                    R"(","content":)" +
                    lit(std::string(kLog) + kLog + kLog + kLog + kCode, i % 8 == 3) + "}";
    }
  }
  std::string tools;
  // Twelve tool definitions, separated by commas.
  for (int i = 0; i < 12; ++i) {
    if (i) tools += ',';
    tools += tool(i);
  }
  std::string body = R"({"model":"gpt-4o","messages":[)" + messages + R"(],"tools":[)" + tools +
                     R"(],"tool_choice":"auto","temperature":0.7,"stop":["\n\nUser:"]})";
  return body;
}

// Code and log texts each grow to at least 60000 bytes; the fixed seed 42 makes the random values,
// and so the body, the same on every run.
std::string large_request() {
  std::string code;
  std::string logs;
  std::mt19937 rng(42);
  while (code.size() < 60000) code += kCode;
  while (logs.size() < 60000) {
    logs += kLog;
    logs += "\tvalue=" + std::to_string(rng()) + " \"quoted\\path\" \xf0\x9f\x98\x80\n";
  }
  std::string messages = message("system", lit("You review code and logs."));
  // Sixteen messages alternate user code and assistant logs. When i % 3 == 2 (i = 2, 5, 8, 11, 14)
  // the text is escaped to ASCII, which lengthens it.
  for (int i = 0; i < 16; ++i) {
    messages += ",";
    const bool ascii = i % 3 == 2;
    messages += message(i % 2 ? "assistant" : "user", lit(i % 2 ? logs : code, ascii));
  }
  return R"({"model":"gpt-4o","messages":[)" + messages + R"(],"max_tokens":4096})";
}

// The raw body for the read benchmarks, our parsed request for WriteOurs, and the RapidJSON DOM
// for WriteRapidJson.
struct Corpus {
  std::string body;
  ChatCompletionRequest request;
  rapidjson::Document dom;
};

// Each size is generated and checked once and cached in a function-static map. Later inserts into
// a std::map do not move existing elements, so the returned references stay valid.
Corpus& corpus(int which) {
  static std::map<int, Corpus> all;
  auto it = all.find(which);
  if (it != all.end()) return it->second;
  Corpus& c = all[which];
  c.body = which == 0 ? small_request() : which == 1 ? medium_request() : large_request();
  auto read = tarnwick::wire::read_chat_completion_request(c.body);
  // Aborts if our reader rejects a generated body, so no benchmark ever times an error path.
  if (!read) {
    std::fprintf(stderr, "generated request %d does not read: %s\n", which,
                 tarnwick::wire::json_error_text(read.error()).c_str());
    std::abort();
  }
  c.request = std::move(*read);
  // Parsed with encoding validation, so a body with invalid UTF-8 aborts here too.
  c.dom.Parse<rapidjson::kParseValidateEncodingFlag>(c.body.data(), c.body.size());
  if (c.dom.HasParseError()) std::abort();
  return c;
}

void ReadOurs(benchmark::State& state) {
  const Corpus& c = corpus(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto read = tarnwick::wire::read_chat_completion_request(c.body);
    benchmark::DoNotOptimize(read);
  }
  // Bytes processed is the body size times iterations.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.body.size()));
}

template <unsigned kFlags>
void ReadRapidJson(benchmark::State& state) {
  const Corpus& c = corpus(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    rapidjson::Document dom;
    dom.Parse<kFlags>(c.body.data(), c.body.size());
    benchmark::DoNotOptimize(dom.HasParseError());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.body.size()));
}

void WriteOurs(benchmark::State& state) {
  const Corpus& c = corpus(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    // A fresh string each iteration, so building the output buffer is part of the time.
    std::string out = tarnwick::wire::write_chat_completion_request(c.request);
    benchmark::DoNotOptimize(out.data());
  }
  // Rated by the input body's size, not by the written output's size, so both writers' rates share
  // one base.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.body.size()));
}

void WriteRapidJson(benchmark::State& state) {
  const Corpus& c = corpus(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    rapidjson::StringBuffer buffer;
    // A new buffer and Writer each iteration, matching WriteOurs, which builds a fresh string.
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    c.dom.Accept(writer);
    benchmark::DoNotOptimize(buffer.GetString());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.body.size()));
}

// Sizes: 0 the small request, 1 the 64 KB one, 2 the 1 MB one.
BENCHMARK(ReadOurs)->DenseRange(0, 2);
// Name gives each template instance the name that print_ratios looks up.
BENCHMARK(ReadRapidJson<rapidjson::kParseDefaultFlags>)->Name("ReadRapidJson")->DenseRange(0, 2);
BENCHMARK(ReadRapidJson<rapidjson::kParseValidateEncodingFlag>)
    ->Name("ReadRapidJsonValidating")
    ->DenseRange(0, 2);
BENCHMARK(WriteOurs)->DenseRange(0, 2);
BENCHMARK(WriteRapidJson)->DenseRange(0, 2);

// Keeps each run's time per iteration so that the ratios can be printed after the table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Records each error-free run's adjusted real time under its run name, then hands the runs on to
  // the console reporter unchanged.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      // With repetitions the median stands for the benchmark; without, its one run.
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
        medians_[run.run_name.str()] = run.GetAdjustedRealTime();
      } else if (run.run_type == Run::RT_Iteration) {
        times_[run.run_name.str()] = run.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // For each size, looks up names such as "ReadOurs/1" and divides the RapidJSON time by ours, so
  // 2.00x means ours took half the time.
  void print_ratios() const {
    const char* const sizes[] = {"1.5 KB", "64 KB", "1 MB"};
    std::printf(
        "\nratios (RapidJSON time / our time, medians when repeated; above 1 means we are "
        "faster)\n");
    for (int i = 0; i < 3; ++i) {
      // The name suffix "/0", "/1" or "/2" matches the argument that DenseRange gives each run.
      const std::string arg = '/' + std::to_string(i);
      const double read = at("ReadOurs" + arg);
      const double write = at("WriteOurs" + arg);
      std::printf(
          "%-7s bytes %8zu  read vs parse %.2fx  read vs validating parse %.2fx  "
          "write vs Writer %.2fx\n",
          sizes[i], corpus(i).body.size(), at("ReadRapidJson" + arg) / read,
          at("ReadRapidJsonValidating" + arg) / read, at("WriteRapidJson" + arg) / write);
    }
  }

 private:
  // The median is used when one was recorded; a run not found gives 0, which makes that ratio
  // print as 0 or inf.
  double at(const std::string& name) const {
    if (auto it = medians_.find(name); it != medians_.end()) return it->second;
    auto it = times_.find(name);
    return it == times_.end() ? 0.0 : it->second;
  }
  std::map<std::string, double> times_;
  std::map<std::string, double> medians_;
};

}  // namespace

// Registers the ratio reporter in place of the default one and prints the ratios after every
// selected benchmark has run.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Leftover unrecognised arguments end the program with status 1 before any benchmark runs.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios();
  benchmark::Shutdown();
  return 0;
}
