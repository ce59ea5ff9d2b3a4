/*
 * For each ConfigError kind, checks the kind, the display text and the debug text. It also checks
 * which source config_error_source gives: the io error for FileRead, the read error for Parse, and
 * none otherwise.
 */
#include "config/config_error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace tarnwick::config {
namespace {

TEST(ConfigError, DisplayDebugAndCauseOfEveryKind) {
  const ReadError read{"invalid type: sequence, expected a string", "server.bind",
                       ReadError::Mark{2, 9}};
  // Each case pairs an error with the kind and the two texts it must produce.
  struct Case {
    ConfigError error;
    ConfigError::Kind kind;
    std::string display;
    std::string debug;
  } cases[] = {
      {ConfigError::file_read(sys::IoError::os(EISDIR)), ConfigError::Kind::FileRead,
       "Failed to read configuration file: Is a directory (os error 21)",
       R"(FileRead(Os { code: 21, kind: IsADirectory, message: "Is a directory" }))"},
      {ConfigError::file_read(sys::IoError::simple(sys::IoErrorKind::InvalidData,
                                                   "stream did not contain valid UTF-8")),
       ConfigError::Kind::FileRead,
       "Failed to read configuration file: stream did not contain valid UTF-8",
       R"(FileRead(Error { kind: InvalidData, message: "stream did not contain valid UTF-8" }))"},
      {ConfigError::parse(read), ConfigError::Kind::Parse,
       "Failed to parse configuration: server.bind: invalid type: sequence, expected a string at "
       "line 2 column 9",
       R"(Parse(Error("server.bind: invalid type: sequence, expected a string", line: 2, column: 9)))"},
      {ConfigError::parse(ReadError{"unknown anchor", "", std::nullopt}), ConfigError::Kind::Parse,
       "Failed to parse configuration: unknown anchor", R"(Parse(Error("unknown anchor")))"},
      {ConfigError::not_found(
           "Configuration file not found: tarnwick.yaml. Create one from config/default.yaml"),
       ConfigError::Kind::NotFound,
       "Configuration file not found: tarnwick.yaml. Create one from config/default.yaml",
       R"(NotFound("Configuration file not found: tarnwick.yaml. Create one from config/default.yaml"))"},
      {ConfigError::not_found(R"(Configuration file not found: C:\cfg\"x".yaml)"),
       ConfigError::Kind::NotFound, R"(Configuration file not found: C:\cfg\"x".yaml)",
       R"(NotFound("Configuration file not found: C:\\cfg\\\"x\".yaml"))"},
      {ConfigError::validation("server.bind must not be empty"), ConfigError::Kind::Validation,
       "Invalid configuration: server.bind must not be empty",
       R"(Validation("server.bind must not be empty"))"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(config_error_display(c.error), c.display);
    EXPECT_EQ(config_error_debug(c.error), c.debug);
    const ConfigErrorSource source = config_error_source(c.error);
    // NotFound and Validation carry no source, so the default branch covers both.
    switch (c.kind) {
      case ConfigError::Kind::FileRead:
        // ASSERT, so std::get never runs on the wrong alternative, where it would throw.
        ASSERT_TRUE(std::holds_alternative<const sys::IoError*>(source));
        // Pointer equality: the source points at the error's own stored value.
        EXPECT_EQ(std::get<const sys::IoError*>(source), c.error.io_error());
        break;
      case ConfigError::Kind::Parse:
        ASSERT_TRUE(std::holds_alternative<const ReadError*>(source));
        EXPECT_EQ(std::get<const ReadError*>(source), c.error.read_error());
        break;
      default:
        EXPECT_TRUE(std::holds_alternative<std::monostate>(source));
    }
  }
}

}  // namespace
}  // namespace tarnwick::config
