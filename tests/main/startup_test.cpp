// End-to-end: the built binary as a child process, its output and exit status byte for byte.
#include <gtest/gtest.h>

#include <ctime>
#include <fstream>
#include <iterator>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "main/child_process.h"
#include "main/command_line.h"
#include "main/help_text.h"
#include "support/curl_client.h"
#include "support/fake_http_server.h"

namespace tarnwick::testing {
namespace {

using main::expected::kHelp;

// One request to the proxy on 127.0.0.1, over HTTP/1.1 or HTTP/2 with prior knowledge.
CurlReply http_request(unsigned short port, const std::string& path, bool http2,
                       const std::string& post_body = "", const char* authorization = nullptr) {
  // A non-empty post_body makes a JSON POST through json_post; otherwise only the URL and protocol
  // are set. An empty body therefore cannot be sent as a POST through this helper.
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
  const Protocol protocol = http2 ? Protocol::Http2 : Protocol::Http1;
  CurlRequest request;
  if (post_body.empty()) {
    request.url = url;
    request.protocol = protocol;
  } else {
    request = json_post(url, post_body, protocol);
  }
  // authorization is a whole header line, e.g. "Authorization: Bearer sk-test", added as it is.
  if (authorization) request.headers.emplace_back(authorization);
  // Each request gives up after 10 seconds.
  request.timeout = std::chrono::seconds(10);
  return curl_perform(request);
}

// A configuration whose every address is on the loopback: the proxy on `port`, the local model and
// the remote service on ports where nothing listens.
std::string loopback_config(unsigned short port, const std::string& extra = "",
                            std::string remote = "", std::string local_model = "") {
  // nowhere uses a second free port taken now; nothing is started there.
  const std::string nowhere = "http://127.0.0.1:" + std::to_string(free_loopback_port());
  if (remote.empty()) remote = nowhere + "/v1";
  if (local_model.empty()) local_model = nowhere + "/v1/chat/completions";
  // extra is appended after the llm block, so it must be complete top-level YAML, e.g. "logging:\n
  // file: logs/proxy.log\n".
  return "server:\n  bind: \"127.0.0.1:" + std::to_string(port) + "\"\n  upstream-url: \"" +
         remote + "\"\nllm:\n  endpoint: \"" + local_model + "\"\n  timeout-secs: 5\n" + extra;
}

// The console line layout without colour: time, level in five columns, thread, target, message.
std::string line_pattern(const std::string& level, const std::string& target,
                         const std::string& message) {
  // level must already fill five columns (" INFO"). Together with the space after Z this gives the
  // two spaces the proxy writes. target and message are inserted as regex, so callers escape them.
  return R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z )" + level + R"( ThreadId\(\d\d\) )" + target +
         ": " + message + "\n";
}

std::string escape_regex(const std::string& text) {
  // Each regex special character is prefixed with a backslash; "$&" in the replacement is the
  // matched character. "a.yaml" becomes "a\.yaml".
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(text, special, R"(\$&)");
}

// Each test gets a fresh TempDir as the child's working directory. port_ holds the port from the
// latest start_serving.
class Startup : public ::testing::Test {
 protected:
  // Runs the binary to its end with `args` after `argv0`, in the temporary working directory.
  ChildResult run(const std::vector<std::string>& args, const std::string& argv0 = "tarnwick",
                  const std::vector<std::string>& extra_env = {}, Output output = Output::Pipes) {
    // argv0 is what the usage line names.
    std::vector<std::string> argv{argv0};
    argv.insert(argv.end(), args.begin(), args.end());
    Child child(TARNWICK_BINARY, argv, dir_.path(), child_env(dir_.path(), extra_env), output);
    // The child is waited on for up to 30 seconds.
    return child.wait(30s);
  }

  // Starts the binary with `args` and a configuration at `config_file` (relative to the working
  // directory) that binds a free port; returns once it accepts connections. A port taken by
  // someone else in the meantime only costs another try.
  std::unique_ptr<Child> start_serving(const std::vector<std::string>& args,
                                       const std::string& config_file = "tarnwick.yaml",
                                       const std::string& extra_config = "",
                                       const std::string& remote = "",
                                       const std::string& local_model = "") {
    std::vector<std::string> argv{"tarnwick"};
    argv.insert(argv.end(), args.begin(), args.end());
    // Each of up to three tries takes a new port and rewrites the configuration, because the port
    // is written into it.
    for (int attempt = 0; attempt < 3; ++attempt) {
      port_ = free_loopback_port();
      dir_.write(config_file, loopback_config(port_, extra_config, remote, local_model));
      auto child = std::make_unique<Child>(TARNWICK_BINARY, argv, dir_.path(),
                                           child_env(dir_.path(), {"NO_COLOR=1"}));
      const auto deadline = Clock::now() + 20s;
      // Polls in 100 ms steps while the child runs. A child that exits ends the loop at once
      // instead of using up the 20 seconds.
      while (Clock::now() < deadline && child->running()) {
        if (wait_until_listening(port_, 100ms)) return child;
      }
      // A child that neither serves nor ends within 20 seconds falls through to the failure below.
      if (child->running()) break;  // neither serving nor ended: give up
      const ChildResult ended = child->wait(1s);
      // Only an exit whose error names AddrInUse is retried. Any other exit fails the test with
      // its output.
      if (ended.err.find("AddrInUse") == std::string::npos) {
        ADD_FAILURE() << "the proxy ended with " << ended.status << ":\n" << ended.out << ended.err;
        return nullptr;
      }
    }
    ADD_FAILURE() << "the proxy did not start serving";
    return nullptr;
  }

  TempDir dir_;
  unsigned short port_ = 0;
};

// Broken YAML at both the default path and config/default.yaml makes any read of a configuration
// fail with status 1. Status 0 with only the help text therefore shows that no file was read.
TEST_F(Startup, HelpAndVersionArePrintedWithoutLookingForAConfigurationFile) {
  // Any configuration file that were read would fail the start.
  dir_.write("tarnwick.yaml", "server: [unclosed\n");
  dir_.write("config/default.yaml", "server: [unclosed\n");
  struct Case {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"--help"}, kHelp},
      {{"-h"}, kHelp},
      {{"-c", "missing.yaml", "--help"}, kHelp},
      {{"--version"}, "tarnwick 0.1.0\n"},
      {{"-V"}, "tarnwick 0.1.0\n"},
  };
  for (const Case& c : cases) {
    // Styling is for terminals only: with TERM set and colour not turned off, a pipe still gets
    // the plain text.
    const ChildResult result = run(c.args, "tarnwick.exe");
    ASSERT_TRUE(result.exited) << c.args[0];
    EXPECT_EQ(result.status, 0) << c.args[0];
    EXPECT_EQ(result.out, c.out) << c.args[0];
    EXPECT_EQ(result.err, "") << c.args[0];
  }
}

TEST_F(Startup, HelpAndErrorsAreStyledOnATerminalOnly) {
  // The terminal output is computed in-process with the same command, so it is compared to
  // whatever ansi() gives rather than a fixed string.
  const auto command = main::build_command();
  const std::vector<std::string> help_args{"tarnwick.exe", "--help"};
  const std::vector<std::string> error_args{"tarnwick.exe", "stray"};
  const std::string help = main::parse_command_line(command, help_args).error().output.ansi();
  const std::string error = main::parse_command_line(command, error_args).error().output.ansi();
  // Without escape codes here, the terminal cases could not tell styled output from plain.
  ASSERT_NE(help.find('\x1b'), std::string::npos);

  // On a terminal the output reads as ansi(); the usage error is expected in result.out too.
  ChildResult result = run({"--help"}, "tarnwick.exe", {}, Output::Terminal);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, help);
  result = run({"stray"}, "tarnwick.exe", {}, Output::Terminal);
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(result.out, error);
  // NO_COLOR=1 overrides the terminal and gives plain kHelp.
  result = run({"--help"}, "tarnwick.exe", {"NO_COLOR=1"}, Output::Terminal);
  EXPECT_EQ(result.out, kHelp);
}

// Writing help into a closed pipe fails, yet the status stays 0 and nothing goes to standard
// error.
TEST_F(Startup, HelpIntoAClosedPipeStillEndsWithStatusZero) {
  const ChildResult result = run({"--help"}, "tarnwick", {}, Output::Broken);
  ASSERT_TRUE(result.exited) << result.status;
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
}

// The process prints exactly what the parser gives: missing-value errors without the usage block,
// the rest with it, and nothing on standard output.
TEST_F(Startup, UsageErrorsGoToStandardErrorWithStatusTwo) {
  const std::string more = "\n\nFor more information, try '--help'.\n";
  const std::string usage = "\n\nUsage: tarnwick [OPTIONS]";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"stray"}, "error: unexpected argument 'stray' found" + usage + more},
      {{"--port", "8080"}, "error: unexpected argument '--port' found" + usage + more},
      {{"--conf", "x.yaml"},
       "error: unexpected argument '--conf' found\n\n  tip: a similar argument exists: "
       "'--config'" +
           usage + more},
      {{"-l", "warn", "--conf", "x.yaml"},
       "error: unexpected argument '--conf' found\n\n  tip: a similar argument exists: "
       "'--config'" +
           usage + more},
      {{"--config"},
       "error: a value is required for '--config <CONFIG>' but none was supplied" + more},
      {{"-c", ""},
       "error: a value is required for '--config <CONFIG>' but none was supplied" + more},
      {{"-l"},
       "error: a value is required for '--log-level <LOG_LEVEL>' but none was supplied" + more},
      {{"-c", "a.yaml", "--config=b.yaml"},
       "error: the argument '--config <CONFIG>' cannot be used multiple times" + usage + more},
      {{"--log-level", "\xff"},
       "error: invalid UTF-8 was detected in one or more arguments" + usage + more},
  };
  for (const Case& c : cases) {
    const ChildResult result = run(c.args);
    ASSERT_TRUE(result.exited) << c.args[0];
    EXPECT_EQ(result.status, 2) << c.args[0];
    EXPECT_EQ(result.out, "") << c.args[0];
    EXPECT_EQ(result.err, c.err) << c.args[0];
  }
}

// The fresh directory holds no configuration, so the start ends with status 1 and one error line.
// The path is quoted with its backslashes doubled, and no log line is written.
TEST_F(Startup, WithoutAnyConfigurationOnlyTheNotFoundErrorIsWritten) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{},
       "Error: NotFound(\"Configuration file not found: tarnwick.yaml. Create one from "
       "config/default.yaml\")\n"},
      {{"--config", "other.yaml", "--log-level", "trace"},
       "Error: NotFound(\"Configuration file not found: other.yaml. Create one from "
       "config/default.yaml\")\n"},
      {{"-c", "C:\\cfg\\p.yaml"},
       "Error: NotFound(\"Configuration file not found: C:\\\\cfg\\\\p.yaml. Create one from "
       "config/default.yaml\")\n"},
  };
  for (const Case& c : cases) {
    const ChildResult result = run(c.args);
    ASSERT_TRUE(result.exited);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, c.err);
  }
}

// An empty bind fails validation, with status 1, before logging starts, so standard output stays
// empty.
TEST_F(Startup, ConfigurationErrorsAreReportedBeforeAnyLogLine) {
  dir_.write("tarnwick.yaml", "server:\n  bind: \"\"\n");
  const ChildResult result = run({});
  ASSERT_TRUE(result.exited);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "Error: Validation(\"server.bind must not be empty\")\n");
}

// "localhost:8080" passes the empty check but fails later as a bind address. By then logging is
// running, so the two start-up lines come first, and the error is wrapped as
// Config(Validation(...)).
TEST_F(Startup, UnusableBindAddressEndsAfterTheTwoStartupLines) {
  dir_.write("tarnwick.yaml", "server:\n  bind: \"localhost:8080\"\n");
  const ChildResult result = run({}, "tarnwick", {"NO_COLOR=1"});
  ASSERT_TRUE(result.exited);
  EXPECT_EQ(result.status, 1);
  EXPECT_TRUE(std::regex_match(
      result.out,
      std::regex(line_pattern(" INFO", "tarnwick", "Starting TARNWICK v0\\.1\\.0") +
                 line_pattern(" INFO", "tarnwick",
                              escape_regex("Configuration loaded from: \"tarnwick.yaml\"")))))
      << result.out;
  EXPECT_TRUE(result.err.starts_with("Error: Config(Validation(\"Invalid bind address: "))
      << result.err;
}

// The configuration is written only to config/default.yaml, so the given path is missing and the
// proxy falls back on that file. The start-up line still shows the given path, quoted and escaped.
TEST_F(Startup, FallsBackOnTheDefaultFileWhileTheStartupLineNamesTheGivenPath) {
  struct Case {
    std::string given;
    std::string shown;
  } cases[] = {
      {"other.yaml", "\"other.yaml\""},
      {"C:\\cfg\\p.yaml", "\"C:\\\\cfg\\\\p.yaml\""},
  };
  for (const Case& c : cases) {
    auto child = start_serving({"--config", c.given}, "config/default.yaml");
    ASSERT_NE(child, nullptr);
    const std::string serving =
        "Starting TARNWICK proxy server on 127.0.0.1:" + std::to_string(port_);
    // Waits up to 10 seconds for the third line, which names the bound port.
    child->read_until([&](const std::string& out,
                          const std::string&) { return out.find(serving) != std::string::npos; },
                      10s);
    const std::string expected =
        line_pattern(" INFO", "tarnwick", "Starting TARNWICK v0\\.1\\.0") +
        line_pattern(" INFO", "tarnwick", escape_regex("Configuration loaded from: " + c.shown)) +
        line_pattern(" INFO", "tarnwick::server", escape_regex(serving));
    // regex_match needs the whole output to be exactly these three lines.
    EXPECT_TRUE(std::regex_match(child->out(), std::regex(expected))) << child->out();
    EXPECT_EQ(child->err(), "");
    // A 200 from /health shows that the fallback configuration's port is being served.
    const CurlReply health = http_request(port_, "/health", false);
    EXPECT_EQ(health.status, 200);
  }
}

// The main task (start-up and the accept loop) runs on the main thread, which is the first to log;
// requests are served on the workers.
TEST_F(Startup, StartupLinesComeFromTheMainThreadAndRequestsFromTheWorkers) {
  auto child = start_serving({});
  ASSERT_NE(child, nullptr);
  const std::string serving =
      "Starting TARNWICK proxy server on 127.0.0.1:" + std::to_string(port_);
  const std::string chat =
      R"({"model":"any","messages":[{"role":"user","content":"list the files here"}]})";
  // One chat request is sent over each protocol.
  for (const bool http2 : {false, true}) {
    EXPECT_EQ(http_request(port_, "/v1/chat/completions", http2, chat).status, 200);
  }
  // Reads until both requests have logged their line, or 10 seconds pass.
  child->read_until(
      [](const std::string& out, const std::string&) {
        std::size_t n = 0;
        // Counts occurrences; ++at steps past each match start.
        for (std::size_t at = 0;
             (at = out.find("Chat completion request:", at)) != std::string::npos; ++at)
          ++n;
        return n == 2;
      },
      10s);
  const std::string out = child->out();
  // Captures level, thread id, target and message. "Z +" allows for the padding before the level.
  const std::regex line(R"(Z +(\w+) ThreadId\((\d\d)\) ([\w:]+): ([^\n]*)\n)");
  std::vector<std::string> main_lines;
  std::vector<std::string> request_threads;
  for (auto it = std::sregex_iterator(out.begin(), out.end(), line); it != std::sregex_iterator();
       ++it) {
    const std::string message = (*it)[4];
    if (message.starts_with("Starting TARNWICK") || message.starts_with("Configuration loaded"))
      main_lines.push_back(std::string((*it)[2]) + " " + message);
    if (message.starts_with("Chat completion request:")) request_threads.push_back((*it)[2]);
  }
  // All three start-up lines must come from thread 01, while each request line must come from
  // another thread.
  EXPECT_EQ(main_lines, (std::vector<std::string>{"01 Starting TARNWICK v0.1.0",
                                                  "01 Configuration loaded from: \"tarnwick.yaml\"",
                                                  "01 " + serving}))
      << out;
  ASSERT_EQ(request_threads.size(), 2u) << out;
  for (const std::string& thread : request_threads) EXPECT_NE(thread, "01") << out;
}

TEST_F(Startup, ServesRequestsOverHttp1AndHttp2) {
  auto child = start_serving({});
  ASSERT_NE(child, nullptr);
  const std::string chat =
      R"({"model":"any","messages":[{"role":"user","content":"list the files here"}]})";
  for (const bool http2 : {false, true}) {
    SCOPED_TRACE(http2 ? "HTTP/2" : "HTTP/1.1");
    const CurlReply health = http_request(port_, "/health", http2);
    EXPECT_EQ(health.status, 200);
    // Confirms that curl used the protocol that was asked for.
    EXPECT_EQ(health.http_version, http2 ? CURL_HTTP_VERSION_2_0 : CURL_HTTP_VERSION_1_1);
    EXPECT_EQ(health.body, R"({"service":"tarnwick","status":"healthy","version":"0.1.0"})");
    // The local model cannot be reached, so the keyword rules route this one to the local reply.
    const CurlReply local = http_request(port_, "/v1/chat/completions", http2, chat);
    EXPECT_EQ(local.status, 200);
    EXPECT_NE(local.body.find(R"("content":"Task handled locally by TARNWICK.")"),
              std::string::npos)
        << local.body;
  }
  const CurlReply stats = http_request(port_, "/stats", false);
  // The trailing comma makes this match exactly 2 and not, say, 20.
  EXPECT_NE(stats.body.find(R"("requests_processed":2,)"), std::string::npos) << stats.body;
}

// The fake local model answers every call with the same verdict. The proxy then forwards each chat
// request to the fake remote and passes that reply back unchanged, with the remote x-request-id
// shown as x-tarnwick-request-id.
TEST_F(Startup, ForwardsToTheConfiguredRemoteServiceAfterAskingTheConfiguredLocalModel) {
  const std::string verdict =
      R"({\"intent\": \"ARCHITECTURE\", \"confidence\": 0.95, \"reasoning\": \"design\"})";
  FakeHttpServer local_model([&](const RecordedRequest&) {
    return FakeReply::json(
        R"({"id":"c1","object":"chat.completion","created":1,"model":"m",)"
        R"("choices":[{"index":0,"message":{"role":"assistant","content":")" +
        verdict +
        R"("},"finish_reason":"stop"}],)"
        R"("usage":{"prompt_tokens":1,"completion_tokens":1,"total_tokens":2}})");
  });
  FakeHttpServer remote([](const RecordedRequest&) {
    FakeReply reply = FakeReply::json(R"({"id":"remote-answer"})");
    reply.headers.emplace_back("x-request-id", "req-42");
    return reply;
  });
  auto child = start_serving({}, "tarnwick.yaml", "", remote.url("/v1"),
                             local_model.url("/v1/chat/completions"));
  ASSERT_NE(child, nullptr);
  const std::string chat =
      R"({"model":"gpt-x","messages":[{"role":"user","content":"How should the modules talk?"}]})";
  for (const bool http2 : {false, true}) {
    SCOPED_TRACE(http2 ? "HTTP/2" : "HTTP/1.1");
    const CurlReply reply =
        http_request(port_, "/v1/chat/completions", http2, chat, "Authorization: Bearer sk-test");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, R"({"id":"remote-answer"})");
    EXPECT_EQ(reply.header("x-tarnwick-request-id"), "req-42");
  }
  // The local model is asked once per chat request, once for each protocol.
  ASSERT_EQ(local_model.request_count(), 2u);
  const auto forwarded = remote.requests();
  ASSERT_EQ(forwarded.size(), 2u);
  EXPECT_EQ(forwarded[0].method, "POST");
  EXPECT_EQ(forwarded[0].target, "/v1/chat/completions");
  // The client's Authorization header and model field reach the remote service unchanged.
  EXPECT_EQ(net::find_header(forwarded[0].headers, "authorization").value_or(""), "Bearer sk-test");
  EXPECT_NE(forwarded[0].body.find(R"("model":"gpt-x")"), std::string::npos) << forwarded[0].body;
}

// At warn the info start-up lines are hidden, so both streams stay empty while the proxy serves.
TEST_F(Startup, LogLevelWarnHidesTheStartupLines) {
  auto child = start_serving({"--log-level", "warn"});
  ASSERT_NE(child, nullptr);
  EXPECT_EQ(http_request(port_, "/health", true).status, 200);
  // Everything written before the bind is in the pipe by now; give it a moment anyway.
  child->read_until([](const std::string& out, const std::string&) { return !out.empty(); }, 300ms);
  EXPECT_EQ(child->out(), "");
  EXPECT_EQ(child->err(), "");
}

// Gives the UTC date as YYYY-MM-DD, the suffix of the log file. Ten characters plus the terminator
// fit in 16 bytes.
std::string utc_date() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buffer[16];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%d", &tm);
  return buffer;
}

// BusyPort keeps the port taken, so the bind fails after the serving line. All three info lines
// must reach both standard output and the log file before status 1.
TEST_F(Startup, PortInUseEndsWithTheIoErrorAfterThreeInfoLinesThatAlsoReachTheLogFile) {
  BusyPort busy;
  dir_.write("tarnwick.yaml", loopback_config(busy.port(), "logging:\n  file: logs/proxy.log\n"));
  // Dates taken before and after the run let a run that crosses midnight still find its file.
  const std::string before = utc_date();
  const ChildResult result = run({}, "tarnwick", {"NO_COLOR=1"});
  const std::string after = utc_date();
  ASSERT_TRUE(result.exited);
  EXPECT_EQ(result.status, 1);
  const std::string serving =
      escape_regex("Starting TARNWICK proxy server on 127.0.0.1:" + std::to_string(busy.port()));
  const std::string first = "Starting TARNWICK v0\\.1\\.0";
  const std::string second = escape_regex("Configuration loaded from: \"tarnwick.yaml\"");
  EXPECT_TRUE(
      std::regex_match(result.out, std::regex(line_pattern(" INFO", "tarnwick", first) +
                                              line_pattern(" INFO", "tarnwick", second) +
                                              line_pattern(" INFO", "tarnwick::server", serving))))
      << result.out;
  EXPECT_EQ(result.err,
            "Error: Io(Os { code: 98, kind: AddrInUse, message: \"Address already in use\" })\n");

  // The file writer was let finish before the process ended.
  std::string file_text;
  // The first date whose file has text is used.
  for (const std::string& date : {before, after}) {
    std::ifstream in(dir_.path() / "logs" / ("proxy.log." + date), std::ios::binary);
    if (in) file_text.assign(std::istreambuf_iterator<char>(in), {});
    if (!file_text.empty()) break;
  }
  // File lines carry no thread id and have two spaces before INFO.
  const std::string file_line = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO )";
  EXPECT_TRUE(std::regex_match(
      file_text, std::regex(file_line + "tarnwick: " + first + "\n" + file_line + "tarnwick: " +
                            second + "\n" + file_line + "tarnwick::server: " + serving + "\n")))
      << file_text;
}

// A plain file blocks the log folder. That failure ends with status 101, without the "Error: "
// prefix that the status-1 errors carry.
TEST_F(Startup, UnusableLogFilePathIsAFatalStop) {
  dir_.write("blocker", "a plain file where a folder would have to be\n");
  dir_.write("tarnwick.yaml",
             loopback_config(free_loopback_port(), "logging:\n  file: blocker/proxy.log\n"));
  const ChildResult result = run({});
  ASSERT_TRUE(result.exited);
  EXPECT_EQ(result.status, 101);
  EXPECT_EQ(result.out, "");
  EXPECT_TRUE(result.err.starts_with("initializing rolling file appender failed")) << result.err;
  EXPECT_EQ(result.err.find("Error: "), std::string::npos) << result.err;
}

}  // namespace
}  // namespace tarnwick::testing
