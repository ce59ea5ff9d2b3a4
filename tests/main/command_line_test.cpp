/*
 * Checks parse_command_line against the command from build_command, feeding it argument vectors
 * and comparing either the parsed Args (a configuration path and an optional log level) or the
 * ParseStop returned instead. A ParseStop carries the text to print, an exit status and whether
 * the text goes to standard error. Help and version stop with status 0 on standard output, and
 * usage errors stop with status 2 on standard error. Expected texts come from kHelp and from
 * usage_error, which builds the error layout for a program invoked as "tarnwick". Every
 * table-driven case puts a program name in front of its arguments, because the parser reads
 * argv[0] as the invoked name and not as an argument.
 */
#include "main/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "main/help_text.h"

namespace tarnwick::main {
namespace {

using expected::kHelp;

// Each call builds a fresh command, so no parser state carries over from one case to the next.
std::expected<Args, ParseStop> parse(std::vector<std::string> argv) {
  return parse_command_line(build_command(), argv);
}

// The usage error text as it reads when the program was invoked as "tarnwick".
std::string usage_error(const std::string& message, bool with_usage = true) {
  // The message is followed by a blank line. with_usage false drops the usage block, as the
  // missing-value errors do: usage_error("x", false) gives "error: x\n\nFor more information, try
  // '--help'.\n".
  std::string out = "error: " + message + "\n\n";
  if (with_usage) out += "Usage: tarnwick [OPTIONS]\n\n";
  return out + "For more information, try '--help'.\n";
}

// With no arguments the path defaults to "tarnwick.yaml" and the level stays empty. A value may be
// separate, attached or joined by '='. Only the first '=' is removed, so "--config==x" gives "=x".
// After -c the rest of the argument is the value, so "-ch" is the path "h" and not help. A lone
// "--" leaves the defaults.
TEST(ParseCommandLine, AcceptsEveryFormOfBothOptionsInAnyOrder) {
  struct Case {
    std::vector<std::string> args;
    std::string config;
    std::optional<std::string> log_level;
  } cases[] = {
      {{}, "tarnwick.yaml", std::nullopt},
      {{"--config", "a.yaml"}, "a.yaml", std::nullopt},
      {{"--config=a.yaml"}, "a.yaml", std::nullopt},
      {{"-c", "a.yaml"}, "a.yaml", std::nullopt},
      {{"-ca.yaml"}, "a.yaml", std::nullopt},
      {{"-c=a.yaml"}, "a.yaml", std::nullopt},
      {{"--config==x"}, "=x", std::nullopt},
      {{"--log-level", "debug"}, "tarnwick.yaml", "debug"},
      {{"--log-level=debug"}, "tarnwick.yaml", "debug"},
      {{"-l", "debug"}, "tarnwick.yaml", "debug"},
      {{"-ldebug"}, "tarnwick.yaml", "debug"},
      {{"-l", "debug", "--config=a.yaml"}, "a.yaml", "debug"},
      {{"--config", "a.yaml", "-lwarn"}, "a.yaml", "warn"},
      // The value is taken as it is; only logging set-up gives it a meaning.
      {{"--log-level", "verbose"}, "tarnwick.yaml", "verbose"},
      {{"--log-level", "tarnwick::server=debug,warn"},
       "tarnwick.yaml",
       "tarnwick::server=debug,warn"},
      {{"--log-level", ""}, "tarnwick.yaml", ""},
      {{"--log-level="}, "tarnwick.yaml", ""},
      {{"-l="}, "tarnwick.yaml", ""},
      // A value that looks like no option is a value, the next argument is always one.
      {{"-c", "-"}, "-", std::nullopt},
      {{"-c", "C:\\cfg\\p.yaml"}, "C:\\cfg\\p.yaml", std::nullopt},
      {{"-ch"}, "h", std::nullopt},
      {{"--"}, "tarnwick.yaml", std::nullopt},
      // Path values are bytes, not text.
      {{"--config", "\xff.yaml"}, "\xff.yaml", std::nullopt},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv{"tarnwick"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto parsed = parse(argv);
    std::string shown;
    // Bracketing each argument keeps empty ones visible in failure messages: {"-l", ""} shows as
    // "[-l][]".
    for (const auto& a : c.args) shown += "[" + a + "]";
    // When the parse stopped, its plain text is printed to show why.
    ASSERT_TRUE(parsed.has_value()) << shown << "\n" << parsed.error().output.plain();
    // config is a path, and native() gives its stored string, which must equal the argument bytes
    // exactly.
    EXPECT_EQ(parsed->config.native(), c.config) << shown;
    EXPECT_EQ(parsed->log_level, c.log_level) << shown;
  }
}

// Whichever of help, version or an error the parser reaches first decides the outcome. Inside a
// bundle such as "-hV" or "-Vx", the first letter acts before the rest is read. kHelp names
// tarnwick.exe, so "build/tarnwick.exe" shows that only the last path component reaches the usage
// line. The version text is the same whatever argv[0] is.
TEST(ParseCommandLine, HelpAndVersionGoToStandardOutputWithStatusZero) {
  struct Case {
    std::vector<std::string> argv;
    std::string output;
  } cases[] = {
      {{"build/tarnwick.exe", "--help"}, kHelp},
      {{"tarnwick.exe", "-h"}, kHelp},
      // The first of help, version or an error that the parser meets decides.
      {{"tarnwick.exe", "-h", "--bogus"}, kHelp},
      {{"tarnwick.exe", "-c", "x", "-hV"}, kHelp},
      {{"/opt/bin/proxy", "--version"}, "tarnwick 0.1.0\n"},
      {{"proxy", "-V", "-h"}, "tarnwick 0.1.0\n"},
      {{"proxy", "-Vx"}, "tarnwick 0.1.0\n"},
      {{"tarnwick.exe", "-hx"}, kHelp},
  };
  for (const Case& c : cases) {
    auto parsed = parse(c.argv);
    // c.argv[1] is the first argument after the name, which is enough to tell these cases apart.
    ASSERT_FALSE(parsed.has_value()) << c.argv[1];
    EXPECT_EQ(parsed.error().status, 0);
    EXPECT_FALSE(parsed.error().to_stderr);
    EXPECT_EQ(parsed.error().output.plain(), c.output) << c.argv[1];
  }
}

// The usage line shows the last component of argv[0], ignoring a trailing slash. It falls back to
// "tarnwick" when that component is empty, "..", or, as in the last case, a name it does not use.
TEST(ParseCommandLine, UsageLineNamesTheInvokedFileOrTheCommand) {
  struct Case {
    std::string argv0;
    std::string name;
  } cases[] = {
      {"tarnwick.exe", "tarnwick.exe"},
      {"./build/test/tarnwick", "tarnwick"},
      {"/usr/local/bin/proxy/", "proxy"},
      {"", "tarnwick"},
      {"..", "tarnwick"},
      {"bin/\xff", "tarnwick"},
  };
  for (const Case& c : cases) {
    // A stray argument forces a usage error, which is the simplest way to make the usage line
    // appear for each argv[0].
    auto parsed = parse({c.argv0, "stray"});
    ASSERT_FALSE(parsed.has_value());
    EXPECT_NE(parsed.error().output.plain().find("\nUsage: " + c.name + " [OPTIONS]\n"),
              std::string::npos)
        << c.argv0 << "\n"
        << parsed.error().output.plain();
  }
  // An argv with no elements at all, not even a name, still parses and yields the default path.
  auto parsed = parse_command_line(build_command(), {});
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->config, "tarnwick.yaml");
}

// Missing-value errors carry no usage block; all the others do. An empty value counts as missing,
// with or without '='. A waiting option refuses any following argument that starts with '-' other
// than a lone "-", so "-c --help" reports the missing value instead of printing help. In a bundle
// the first unknown letter is named ("-xh" reports '-x'). After "--", even "--help" is stray. A
// log level must be UTF-8, while config paths take any bytes.
TEST(ParseCommandLine, UsageErrorsGoToStandardErrorWithStatusTwo) {
  const std::string config_missing =
      usage_error("a value is required for '--config <CONFIG>' but none was supplied", false);
  const std::string level_missing =
      usage_error("a value is required for '--log-level <LOG_LEVEL>' but none was supplied", false);
  struct Case {
    std::vector<std::string> args;
    std::string output;
  } cases[] = {
      {{"stray"}, usage_error("unexpected argument 'stray' found")},
      {{"-c", "a.yaml", "stray"}, usage_error("unexpected argument 'stray' found")},
      {{""}, usage_error("unexpected argument '' found")},
      {{"-x"}, usage_error("unexpected argument '-x' found")},
      {{"-cx", "-lv", "-q"}, usage_error("unexpected argument '-q' found")},
      {{"-xh"}, usage_error("unexpected argument '-x' found")},
      {{"-5"}, usage_error("unexpected argument '-5' found")},
      {{"--bogus"}, usage_error("unexpected argument '--bogus' found")},
      {{"--bogus=1"}, usage_error("unexpected argument '--bogus' found")},
      {{"--", "--help"}, usage_error("unexpected argument '--help' found")},
      // An option waiting for its value does not take one that looks like an option.
      {{"--config", "-x"}, usage_error("unexpected argument '-x' found")},
      {{"--config"}, config_missing},
      {{"-c"}, config_missing},
      {{"--config="}, config_missing},
      {{"-c="}, config_missing},
      {{"--config", ""}, config_missing},
      {{"-c", "--help"}, config_missing},
      {{"--config", "--log-level", "x"}, config_missing},
      {{"--config", "--"}, config_missing},
      {{"-l"}, level_missing},
      {{"--log-level", "-h"}, level_missing},
      {{"-c", "a", "--config", "b"},
       usage_error("the argument '--config <CONFIG>' cannot be used multiple times")},
      {{"-ca", "-cb"},
       usage_error("the argument '--config <CONFIG>' cannot be used multiple times")},
      {{"-l", "a", "--log-level="},
       usage_error("the argument '--log-level <LOG_LEVEL>' cannot be used multiple times")},
      // The count is checked before the second value is.
      {{"-c", "a", "-c", ""},
       usage_error("the argument '--config <CONFIG>' cannot be used multiple times")},
      {{"-c", "a", "-c"}, config_missing},
      {{"--log-level", "\xff"}, usage_error("invalid UTF-8 was detected in one or more arguments")},
      {{"-l\xc3"}, usage_error("invalid UTF-8 was detected in one or more arguments")},
      {{"stray\xff"}, usage_error("unexpected argument 'stray\xEF\xBF\xBD' found")},
      {{"-\xe2\x82x"}, usage_error("unexpected argument '-\xEF\xBF\xBDx' found")},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv{"tarnwick"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::string shown;
    for (const auto& a : c.args) shown += "[" + a + "]";
    auto parsed = parse(argv);
    ASSERT_FALSE(parsed.has_value()) << shown;
    EXPECT_EQ(parsed.error().output.plain(), c.output) << shown;
    EXPECT_EQ(parsed.error().status, 2) << shown;
    EXPECT_TRUE(parsed.error().to_stderr) << shown;
  }
}

// The usage line is always the invoked name and [OPTIONS], whatever was typed before.
TEST(ParseCommandLine, MisspeltLongOptionGetsATipAndNoAbbreviationIsAccepted) {
  // A near miss of a long option earns a tip naming the real one, and a prefix such as "--conf" is
  // never taken as an abbreviation. typed is the argument as echoed, without any "=value" part.
  struct Case {
    std::vector<std::string> args;
    std::string typed;
    std::string tip;
  } cases[] = {
      {{"--conf"}, "--conf", "--config"},
      {{"--confg=x.yaml"}, "--confg", "--config"},
      {{"--log-levl", "x"}, "--log-levl", "--log-level"},
      {{"--loglevel"}, "--loglevel", "--log-level"},
      {{"--hlep"}, "--hlep", "--help"},
      {{"--versoin"}, "--versoin", "--version"},
      {{"-lx", "--conf"}, "--conf", "--config"},
      {{"-c", "x", "--conf"}, "--conf", "--config"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv{"tarnwick"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto parsed = parse(argv);
    ASSERT_FALSE(parsed.has_value()) << c.typed;
    EXPECT_EQ(parsed.error().status, 2);
    EXPECT_EQ(parsed.error().output.plain(),
              "error: unexpected argument '" + c.typed + "' found\n\n  tip: a similar argument " +
                  "exists: '" + c.tip + "'\n\nUsage: tarnwick [OPTIONS]" +
                  "\n\nFor more information, try '--help'.\n")
        << c.typed;
  }
  // The invoked name, not the option, follows "Usage:".
  auto renamed = parse({"/opt/bin/tw-proxy", "-c", "x", "--conf"});
  ASSERT_FALSE(renamed.has_value());
  // Options parsed before the error do not change the usage line, which still shows the last
  // component of argv[0].
  EXPECT_NE(renamed.error().output.plain().find("\n\nUsage: tw-proxy [OPTIONS]\n\n"),
            std::string::npos)
      << renamed.error().output.plain();
  // Far from every option: no tip.
  auto parsed = parse({"tarnwick", "--port"});
  ASSERT_FALSE(parsed.has_value());
  // "--port" is close to no option, so the error has no tip line and equals the plain usage error.
  EXPECT_EQ(parsed.error().output.plain(), usage_error("unexpected argument '--port' found"));
}

// A flag given "=value" is refused by naming the value, not by calling the flag unknown.
TEST(ParseCommandLine, FlagWithAnAttachedValueIsAnError) {
  auto parsed = parse({"tarnwick", "--help=yes"});
  ASSERT_FALSE(parsed.has_value());
  EXPECT_EQ(parsed.error().status, 2);
  EXPECT_EQ(parsed.error().output.plain(),
            "error: unexpected value 'yes' for '--help' found; no more were expected\n\n"
            "Usage: tarnwick [OPTIONS]\n\nFor more information, try '--help'.\n");
}

// ansi() wraps the same text in terminal escape codes: headings and option names bold, and
// "error:" and the offending argument coloured. render(false) must give back exactly kHelp.
TEST(ParseCommandLine, StyledOutputCarriesCodesAroundTheSamePlainText) {
  auto help = parse({"tarnwick.exe", "--help"});
  ASSERT_FALSE(help.has_value());
  const std::string styled = help.error().output.ansi();
  EXPECT_NE(styled.find("\x1b[1m\x1b[4mUsage:\x1b[0m"), std::string::npos) << styled;
  EXPECT_NE(styled.find("\x1b[1m\x1b[4mOptions:\x1b[0m"), std::string::npos);
  EXPECT_NE(styled.find("\x1b[1m--config\x1b[0m"), std::string::npos);
  EXPECT_EQ(help.error().output.render(false), kHelp);

  auto error = parse({"tarnwick", "stray"});
  ASSERT_FALSE(error.has_value());
  const std::string styled_error = error.error().output.ansi();
  EXPECT_TRUE(
      styled_error.starts_with("\x1b[1m\x1b[31merror:\x1b[0m unexpected argument '"
                               "\x1b[1m\x1b[33mstray\x1b[0m' found"))
      << styled_error;
}

}  // namespace
}  // namespace tarnwick::main
