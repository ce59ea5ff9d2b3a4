/*
 * Tests configuration loading. load_config tries the given path, then the fallback, then the user
 * file, and the first one present decides the result even when it fails. Each fallback it takes is
 * logged at Info. Other tests cover load_config_file's read, parse and validation failures, the
 * shipped default file, and how user_config_path builds the user path from XDG_CONFIG_HOME and
 * HOME.
 */
#include "config/load_config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "log/capture.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace tarnwick::config {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

constexpr const char* kValid = "server:\n  bind: \"10.0.0.1:1\"\n";
// Parses, but fails the check that server.bind is not empty.
constexpr const char* kEmptyBind = "server:\n  bind: \"\"\n";

TEST(LoadConfig, TakesTheFirstPresentCandidateAndItsOutcomeIsFinal) {
  TempDir dir;
  const std::string given = dir.write("given.yaml", "server:\n  bind: \"1.1.1.1:1\"\n").string();
  const std::string fallback =
      dir.write("config/default.yaml", "server:\n  bind: \"2.2.2.2:2\"\n").string();
  const std::string user =
      dir.write("user/tarnwick/config.yaml", "server:\n  bind: \"3.3.3.3:3\"\n").string();
  const std::string missing = dir.path("missing.yaml").string();
  const std::string broken = dir.write("broken.yaml", kEmptyBind).string();
  const std::string invalid_fallback = dir.write("bad/default.yaml", kEmptyBind).string();

  // bind_or_error holds the bind on success or the error's display text on failure; log lists the
  // messages expected under "tarnwick::config".
  struct Case {
    const char* name;
    std::string path;
    SearchPlaces places;
    std::string bind_or_error;
    std::vector<std::string> log;
  } cases[] = {
      {"given present", given, {fallback, user}, "1.1.1.1:1", {}},
      {"given missing",
       missing,
       {fallback, user},
       "2.2.2.2:2",
       {"Using default configuration from: " + fallback}},
      {"only the user file",
       missing,
       {dir.path("none.yaml").string(), user},
       "3.3.3.3:3",
       {"Using user configuration from: " + user}},
      {"no user folder",
       missing,
       {dir.path("none.yaml").string(), std::nullopt},
       "Configuration file not found: " + missing + ". Create one from config/default.yaml",
       {}},
      {"invalid given file ends the search",
       broken,
       {fallback, user},
       "Invalid configuration: server.bind must not be empty",
       {}},
      {"invalid fallback ends the search",
       missing,
       {invalid_fallback, user},
       "Invalid configuration: server.bind must not be empty",
       {"Using default configuration from: " + invalid_fallback}},
      {"nothing present",
       missing,
       {dir.path("none.yaml").string(), dir.path("none2.yaml").string()},
       "Configuration file not found: " + missing + ". Create one from config/default.yaml",
       {}},
      {"a NUL in the given path names no file",
       given + std::string(1, '\0') + "x",
       {fallback, user},
       "2.2.2.2:2",
       {"Using default configuration from: " + fallback}},
  };
  // The given path is never logged, but a fallback or user file that is taken is. A given path
  // with a NUL names no file, so the search moves on to the fallback. When nothing is present, the
  // message names the given path.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log::CaptureSink sink;
    // A present but invalid file ends the search: with a broken fallback, the valid user file is
    // never tried.
    auto result = load_config(c.path, c.places);
    EXPECT_EQ(result ? result->server.bind : config_error_display(result.error()), c.bind_or_error);
    EXPECT_EQ(sink.messages("tarnwick::config"), c.log);
    // Every captured event, not only those of this target, must be Info.
    for (const auto& event : sink.events()) EXPECT_EQ(event.level, log::Level::Info);
  }
}

TEST(LoadConfig, NotFoundForTheDefaultNameShowsTheQuotedMessage) {
  TempDir dir;
  // With neither a fallback file nor a user folder the result is NotFound, and both its display
  // and debug forms carry the full message.
  auto result = load_config("tarnwick.yaml", {dir.path("none.yaml").string(), std::nullopt});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), ConfigError::Kind::NotFound);
  EXPECT_EQ(config_error_display(result.error()),
            "Configuration file not found: tarnwick.yaml. Create one from config/default.yaml");
  EXPECT_EQ(config_error_debug(result.error()),
            "NotFound(\"Configuration file not found: tarnwick.yaml. Create one from "
            "config/default.yaml\")");
}

TEST(LoadConfig, PresenceFollowsLinksAndCountsDirectories) {
  TempDir dir;
  const std::string fallback = dir.write("config/default.yaml", kValid).string();
  const std::string target = dir.write("target.yaml", "server:\n  bind: \"9.9.9.9:9\"\n").string();
  const std::string link = dir.path("link.yaml").string();
  const std::string dangling = dir.path("dangling.yaml").string();
  fs::create_symlink(target, link);
  fs::create_symlink(dir.path("gone.yaml").string(), dangling);
  fs::create_directories(dir.path("adir").string());

  // Presence follows the link, so the target's bind is read.
  auto linked = load_config(link, {fallback, std::nullopt});
  ASSERT_TRUE(linked.has_value());
  EXPECT_EQ(linked->server.bind, "9.9.9.9:9");

  auto broken_link = load_config(dangling, {fallback, std::nullopt});
  ASSERT_TRUE(broken_link.has_value());
  EXPECT_EQ(broken_link->server.bind, "10.0.0.1:1");

  // A directory counts as present: reading it fails with EISDIR, and the fallback is not tried.
  auto directory = load_config(dir.path("adir").string(), {fallback, std::nullopt});
  ASSERT_FALSE(directory.has_value());
  EXPECT_EQ(config_error_debug(directory.error()),
            R"(FileRead(Os { code: 21, kind: IsADirectory, message: "Is a directory" }))");
}

TEST(LoadConfigFile, ReadFailuresAreFileReadAndDocumentFailuresParse) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string content;
    ConfigError::Kind kind;
    std::string display;
  } cases[] = {
      {"invalid UTF-8", std::string("server:\n  bind: \"\xff\"\n"), ConfigError::Kind::FileRead,
       "Failed to read configuration file: stream did not contain valid UTF-8"},
      {"UTF-8 encoded surrogate", std::string("# \xed\xa0\x80\n"), ConfigError::Kind::FileRead,
       "Failed to read configuration file: stream did not contain valid UTF-8"},
      {"overlong encoding", std::string("# \xc0\xaf\n"), ConfigError::Kind::FileRead,
       "Failed to read configuration file: stream did not contain valid UTF-8"},
      {"UTF-16 text", std::string("\xff\xfes\0e\0", 6), ConfigError::Kind::FileRead,
       "Failed to read configuration file: stream did not contain valid UTF-8"},
      {"two documents", "a: 1\n---\nb: 2\n", ConfigError::Kind::Parse,
       "Failed to parse configuration: deserializing from YAML containing more than one document "
       "is not supported at line 2 column 1"},
      {"a NUL character", std::string("a: \0\n", 5), ConfigError::Kind::Parse,
       "Failed to parse configuration: control characters are not allowed at position 3"},
  };
  // Encoding faults (invalid bytes, encoded surrogates, overlong forms, UTF-16) fail while
  // reading, as FileRead. Faults in the YAML itself, such as two documents or a NUL, are Parse
  // errors with a place.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = load_config_file(dir.write("c.yaml", c.content).string());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), c.kind);
    EXPECT_EQ(config_error_display(result.error()), c.display);
  }
  // load_config_file does not search, so a missing file is a FileRead error with the OS message,
  // not NotFound.
  auto missing = load_config_file(dir.path("missing.yaml").string());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(config_error_display(missing.error()),
            "Failed to read configuration file: No such file or directory (os error 2)");

  // A leading UTF-8 byte order mark is skipped, and the file reads as kValid.
  auto with_bom =
      load_config_file(dir.write("bom.yaml", std::string("\xef\xbb\xbf") + kValid).string());
  ASSERT_TRUE(with_bom.has_value());
  EXPECT_EQ(with_bom->server.bind, "10.0.0.1:1");
}

TEST(LoadConfigFile, RunsTheFiveChecksInOrder) {
  TempDir dir;
  struct Case {
    std::string text;
    std::string error;  // empty: passes
  } cases[] = {
      {"server:\n  bind: ''\nllm:\n  endpoint: ''\n", "server.bind must not be empty"},
      {"server:\n  bind:\n", "server.bind must not be empty"},
      {"server:\n  bind: ' '\n", ""},
      {"llm:\n  endpoint: ''\nrouting:\n  confidence-threshold: 2\n",
       "llm.endpoint must not be empty"},
      {"llm:\n  endpoint: not a url\n", ""},
      {"routing:\n  confidence-threshold: 0.0\n", ""},
      {"routing:\n  confidence-threshold: -0.0\n", ""},
      {"routing:\n  confidence-threshold: 1.0\n", ""},
      {"routing:\n  confidence-threshold: .nan\n", ""},
      {"routing:\n  confidence-threshold: 1.01\n",
       "routing.confidence_threshold must be between 0.0 and 1.0"},
      {"routing:\n  confidence-threshold: -0.01\n",
       "routing.confidence_threshold must be between 0.0 and 1.0"},
      {"routing:\n  confidence-threshold: .inf\n",
       "routing.confidence_threshold must be between 0.0 and 1.0"},
      {"routing:\n  confidence-threshold: 1e39\n",
       "routing.confidence_threshold must be between 0.0 and 1.0"},
      {"routing:\n  local-only-intents: [NOT_AN_INTENT]\n", ""},
      {"image-pipeline:\n  max-dimension: 0\n  jpeg-quality: 0\n",
       "image_pipeline.max_dimension must be greater than 0"},
      {"image-pipeline:\n  jpeg-quality: 0\n",
       "image_pipeline.jpeg_quality must be between 1 and 100"},
      {"image-pipeline:\n  jpeg-quality: 101\n",
       "image_pipeline.jpeg_quality must be between 1 and 100"},
      {"image-pipeline:\n  jpeg-quality: 255\n",
       "image_pipeline.jpeg_quality must be between 1 and 100"},
      {"image-pipeline:\n  jpeg-quality: 1\n", ""},
      {"image-pipeline:\n  jpeg-quality: 100\n", ""},
  };
  // Only the first failing check is reported: with bind and endpoint both empty the bind error
  // shows, and max-dimension 0 wins over jpeg-quality 0. Bind and endpoint are checked only for
  // emptiness, so an absent bind fails while ' ' and 'not a url' pass. The threshold accepts 0.0,
  // -0.0, 1.0 and NaN, and unknown intents are not checked.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto result = load_config_file(dir.write("c.yaml", c.text).string());
    if (c.error.empty()) {
      // The message is built only when the expectation fails, so result.error() is never read from
      // a success.
      EXPECT_TRUE(result.has_value()) << config_error_display(result.error());
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().kind(), ConfigError::Kind::Validation);
      EXPECT_EQ(config_error_display(result.error()), "Invalid configuration: " + c.error);
      // The debug form wraps the bare message in Validation("...").
      EXPECT_EQ(config_error_debug(result.error()), "Validation(\"" + c.error + "\")");
    }
  }
}

TEST(LoadConfig, ShippedDefaultFileHoldsEverySectionDefault) {
  // The shipped config/default.yaml must parse to exactly Config{}, so a default changed in code
  // or in that file needs the other changed too.
  auto result = load_config_file(std::string(TARNWICK_SOURCE_DIR) + "/config/default.yaml");
  ASSERT_TRUE(result.has_value()) << config_error_display(result.error());
  EXPECT_EQ(*result, Config{});
}

TEST(LoadConfig, DefaultPlacesAreTheWorkingDirectoryAndTheUserFolder) {
  {
    ScopedEnv xdg("XDG_CONFIG_HOME", "/xdg/conf");
    ScopedEnv home("HOME", "/home/me");
    // An absolute XDG_CONFIG_HOME is used as it is.
    EXPECT_EQ(user_config_path(), "/xdg/conf/tarnwick/config.yaml");
  }
  {
    ScopedEnv xdg("XDG_CONFIG_HOME", "relative/conf");
    ScopedEnv home("HOME", "/home/me/");
    // A relative XDG_CONFIG_HOME gives way to HOME/.config, and HOME's trailing slash is not
    // doubled.
    EXPECT_EQ(user_config_path(), "/home/me/.config/tarnwick/config.yaml");
  }
  {
    ScopedEnv xdg("XDG_CONFIG_HOME", nullptr);
    ScopedEnv home("HOME", "");
    // With no XDG_CONFIG_HOME and an empty HOME there is no user path.
    EXPECT_EQ(user_config_path(), std::nullopt);
  }

  // The fallback is config/default.yaml under the working directory.
  TempDir dir;
  dir.write("config/default.yaml", kValid).string();
  const fs::path previous = fs::current_path();
  // With default places, load_config looks for config/default.yaml under the working directory, so
  // the test moves into the temporary folder.
  fs::current_path(dir.path("").string());
  // Both are unset, so no user file can be found and only the fallback remains.
  ScopedEnv xdg("XDG_CONFIG_HOME", nullptr);
  ScopedEnv home("HOME", nullptr);
  log::CaptureSink sink;
  auto result = load_config("tarnwick.yaml");
  // The previous directory is restored before any ASSERT, so a failure that ends the test early
  // cannot leave it changed.
  fs::current_path(previous);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->server.bind, "10.0.0.1:1");
  // The log shows the fallback as the relative path config/default.yaml.
  EXPECT_EQ(sink.messages("tarnwick::config"),
            std::vector<std::string>{"Using default configuration from: config/default.yaml"});
}

}  // namespace
}  // namespace tarnwick::config
