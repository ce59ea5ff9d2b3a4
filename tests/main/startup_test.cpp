// End-to-end: the built binary as a child process, its output and exit status byte for byte.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "main/child_process.h"

namespace tarnwick::testing {
namespace {

constexpr const char* kHelp =
    "Local LLM preprocessor - guards the boundary between workspace and remote inference APIs\n"
    "\n"
    "Usage: tarnwick.exe [OPTIONS]\n"
    "\n"
    "Options:\n"
    "  -c, --config <CONFIG>        Configuration file path [default: tarnwick.yaml]\n"
    "  -l, --log-level <LOG_LEVEL>  Log level (trace, debug, info, warn, error)\n"
    "  -h, --help                   Print help\n"
    "  -V, --version                Print version\n";

class Startup : public ::testing::Test {
 protected:
  // Runs the binary to its end with `args` after `argv0`, in the temporary working directory.
  ChildResult run(const std::vector<std::string>& args, const std::string& argv0 = "tarnwick",
                  const std::vector<std::string>& extra_env = {}) {
    std::vector<std::string> argv{argv0};
    argv.insert(argv.end(), args.begin(), args.end());
    Child child(TARNWICK_BINARY, argv, dir_.path(), child_env(dir_.path(), extra_env));
    return child.wait(30s);
  }

  TempDir dir_;
};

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
       "'--config'\n\nUsage: tarnwick --config <CONFIG>" +
           more},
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

}  // namespace
}  // namespace tarnwick::testing
