/*
 * Checks the configuration reader, where read_config_text turns YAML text into a Config. The tests
 * expect it to try read_config_from_events first and to call read_config_from_tree only when that
 * fails, reporting the tree reader's error when both fail. They pin down which sections and keys
 * take which defaults, how each value form is converted, and the exact error text with field path,
 * line and column. They also check the limits that stop aliases, merges and deep nesting from
 * blowing up. Many texts add "cache: ~", which the event reader refuses, so that the tree reader
 * runs.
 */
#include "config/read_config.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <string>

namespace tarnwick::config {
namespace {

using Strings = std::vector<std::string>;

// Returns the parsed Config. On a failed read it records the failure with the text and the error
// message and returns Config{}, so the caller's later checks still run on a valid object.
Config read_ok(const std::string& text) {
  auto config = read_config_text(text);
  EXPECT_TRUE(config.has_value()) << text << "\n-> " << read_error_display(config.error());
  return config.value_or(Config{});
}

// Returns the message of a read that is expected to fail. If the read succeeds, the failure is
// recorded and "(no error)" is returned instead. This means error() is never called on a value,
// and the caller's string comparison fails visibly.
std::string read_fails(const std::string& text) {
  auto config = read_config_text(text);
  EXPECT_FALSE(config.has_value()) << text;
  return config ? std::string("(no error)") : read_error_display(config.error());
}

// Pins the values a Config takes with no text at all. The command, extension and directory lists
// are checked only by size, so their entries can change without this test failing.
TEST(ConfigRecord, DefaultsHoldTheDocumentedValues) {
  const Config c;
  EXPECT_EQ(c.server.bind, "127.0.0.1:8080");
  EXPECT_TRUE(c.server.upstream_url.starts_with("https://"));
  EXPECT_TRUE(c.server.upstream_url.ends_with("/v1"));
  EXPECT_EQ(c.server.upstream_timeout_secs, 120u);
  EXPECT_EQ(c.llm.endpoint, "http://127.0.0.1:8081/v1/chat/completions");
  EXPECT_EQ(c.llm.model, "qwen2-vl-7b-instruct-q4_k_m");
  // Compares against the float narrowing of the double literal, which is the rounding the reader
  // applies, so exact equality holds.
  EXPECT_EQ(c.llm.temperature, static_cast<float>(0.1));
  EXPECT_EQ(c.llm.repeat_penalty, static_cast<float>(1.1));
  EXPECT_EQ(c.cache.similarity_threshold, static_cast<float>(0.92));
  EXPECT_EQ(c.routing.local_only_intents, (Strings{"SHELL", "META"}));
  EXPECT_EQ(c.routing.remote_only_intents, (Strings{"ARCHITECTURE", "EXPLORATION"}));
  EXPECT_EQ(c.tool_execution.require_confirmation_for, Strings{"rm"});
  EXPECT_EQ(c.tool_execution.allowed_commands.size(), 11u);
  EXPECT_EQ(c.image_pipeline.allowed_extensions.size(), 6u);
  EXPECT_EQ(c.image_pipeline.ignored_directories.size(), 6u);
  EXPECT_FALSE(c.logging.file.has_value());
  // Key defaults differ from section defaults only for the three lists.
  EXPECT_TRUE(RoutingConfig{}.local_only_intents.empty());
  EXPECT_TRUE(RoutingConfig{}.remote_only_intents.empty());
  EXPECT_TRUE(ToolExecutionConfig{}.require_confirmation_for.empty());
}

// The source is changed and then destroyed after the copy. This proves the copy owns its lists and
// optional text: a copy that referred into the source would see "changed" or dangle after reset.
TEST(ConfigRecord, CopySharesNothingWithItsSource) {
  auto source = std::make_unique<Config>(read_ok("logging:\n  file: logs/x.log\n"));
  const Config copy = *source;
  source->tool_execution.allowed_commands.assign(1, "changed");
  source.reset();
  EXPECT_EQ(copy.tool_execution.allowed_commands.size(), 11u);
  EXPECT_EQ(copy.logging.file, "logs/x.log");
}

// None of these texts count as a present section, so each yields exactly Config{}. They are empty
// text, comments only, a bare document marker, a null document, only unlisted keys, and a leading
// byte order mark.
TEST(ReadConfig, TextsWithoutSettingsGiveEverySectionDefault) {
  for (const char* text : {"", "# only a comment\n\n# another\n", "---\n", "--- ~\n", "~", "null",
                           "unknown: {a: [1, {b: 2}]}\nalso: x\n", "\xef\xbb\xbf# with a BOM\n"}) {
    EXPECT_EQ(read_ok(text), Config{}) << text;
  }
}

// A section that appears takes each missing key from its record's own default, while an absent
// section keeps the section default. Here routing appears, so its lists are empty, and
// tool-execution is absent, so it keeps the rm entry.
TEST(ReadConfig, PresentSectionTakesKeyDefaultsAbsentSectionTakesSectionDefaults) {
  Config c = read_ok("routing:\n  confidence-threshold: 0.5\n");
  EXPECT_TRUE(c.routing.local_only_intents.empty());
  EXPECT_TRUE(c.routing.remote_only_intents.empty());
  EXPECT_EQ(c.routing.confidence_threshold, 0.5f);
  EXPECT_TRUE(c.routing.uncertain_fallback_to_remote);
  EXPECT_EQ(c.tool_execution.require_confirmation_for, Strings{"rm"});  // section absent

  // An empty, null or {} section still counts as present, so it equals RoutingConfig{} and not the
  // section default. The untouched server section shows that the other sections are unaffected.
  for (const char* text : {"routing:\n", "routing: ~\n", "routing: null\n", "routing: {}\n"}) {
    c = read_ok(text);
    EXPECT_EQ(c.routing, RoutingConfig{}) << text;
    EXPECT_EQ(c.server, ServerConfig::section_default()) << text;
  }

  // Of these two lists, only the confirmation list differs between the key default and the section
  // default. So allowed-commands keeps its 11 entries while require_confirmation_for empties.
  c = read_ok("tool-execution:\n  enabled: false\n");
  EXPECT_FALSE(c.tool_execution.enabled);
  EXPECT_EQ(c.tool_execution.allowed_commands.size(), 11u);
  EXPECT_TRUE(c.tool_execution.require_confirmation_for.empty());

  // Setting one logging key leaves file empty and level at "info", the key defaults.
  c = read_ok("logging:\n  format: json\n");
  EXPECT_FALSE(c.logging.file.has_value());
  EXPECT_EQ(c.logging.level, "info");
}

// Keys are compared exactly. Capitalised Bind and Server, snake_case sanitize_tools, the unlisted
// command-timeout-secs, and the non-text keys 5, true and ~ are all skipped without error. So is a
// nested value that holds a repeated key.
TEST(ReadConfig, MatchesKeysExactlyAndIgnoresUnlistedOnes) {
  Config c = read_ok(
      "server:\n  Bind: 0.0.0.0:1\n  sanitize_tools: true\n"
      "tool-execution:\n  command-timeout-secs: 5\n"
      "Server: {bind: y}\n"
      "llm:\n  5: x\n  true: y\n  ~: z\n  extra: {deep: [1, [2, {x: 1, x: 2}]]}\n");
  // 30 is the key default, so the unlisted command-timeout-secs key changed nothing.
  EXPECT_EQ(c.tool_execution.command_timeout_sec, 30u);
  EXPECT_TRUE(c.tool_execution.require_confirmation_for.empty());  // the section is present
  // The present tool-execution section emptied this one list. Restoring it makes the whole record
  // equal Config{}, which proves nothing else was set.
  c.tool_execution.require_confirmation_for = {"rm"};
  EXPECT_EQ(c, Config{});
}

// Each case pairs a text with a check run on the read_ok result. SCOPED_TRACE attaches the text to
// any failing expectation in the check. Text fields take any scalar as written, including ~ and
// null, and ignore a !!int tag. Optional text is empty only for a plain empty, ~, null or NULL
// scalar; quoted forms keep their text.
TEST(ReadConfig, AcceptsEveryValueForm) {
  struct Case {
    const char* text;
    std::function<void(const Config&)> check;
  } cases[] = {
      // text: any scalar as its text
      {"server:\n  bind: 8080\n", [](const Config& c) { EXPECT_EQ(c.server.bind, "8080"); }},
      {"server:\n  bind: true\n", [](const Config& c) { EXPECT_EQ(c.server.bind, "true"); }},
      {"logging:\n  level: ~\n", [](const Config& c) { EXPECT_EQ(c.logging.level, "~"); }},
      {"logging:\n  level: null\n", [](const Config& c) { EXPECT_EQ(c.logging.level, "null"); }},
      {"server:\n  bind:\n", [](const Config& c) { EXPECT_EQ(c.server.bind, ""); }},
      {"server:\n  bind: !!int abc\n", [](const Config& c) { EXPECT_EQ(c.server.bind, "abc"); }},
      {"server:\n  bind: \"a\\tb\"\n", [](const Config& c) { EXPECT_EQ(c.server.bind, "a\tb"); }},
      {"llm:\n  model: |\n    two\n    lines\n",
       [](const Config& c) { EXPECT_EQ(c.llm.model, "two\nlines\n"); }},
      // optional text
      {"logging:\n  file:\n", [](const Config& c) { EXPECT_FALSE(c.logging.file); }},
      {"logging:\n  file: ~\n", [](const Config& c) { EXPECT_FALSE(c.logging.file); }},
      {"logging:\n  file: null\n", [](const Config& c) { EXPECT_FALSE(c.logging.file); }},
      {"logging:\n  file: NULL\n", [](const Config& c) { EXPECT_FALSE(c.logging.file); }},
      {"logging:\n  file: \"\"\n", [](const Config& c) { EXPECT_EQ(c.logging.file, ""); }},
      {"logging:\n  file: 'null'\n", [](const Config& c) { EXPECT_EQ(c.logging.file, "null"); }},
      {"logging:\n  file: 12\n", [](const Config& c) { EXPECT_EQ(c.logging.file, "12"); }},
      // booleans: the YAML 1.1 words in any case
      {"cache:\n  enabled: yes\n  image-hash-cache: ON\n",
       [](const Config& c) { EXPECT_TRUE(c.cache.enabled && c.cache.image_hash_cache); }},
      {"cache:\n  enabled: y\n  image-hash-cache: TrUe\n",
       [](const Config& c) { EXPECT_TRUE(c.cache.enabled && c.cache.image_hash_cache); }},
      {"cache:\n  enabled: No\n  image-hash-cache: off\n",
       [](const Config& c) { EXPECT_FALSE(c.cache.enabled || c.cache.image_hash_cache); }},
      {"cache:\n  enabled: N\n  image-hash-cache: FALSE\n",
       [](const Config& c) { EXPECT_FALSE(c.cache.enabled || c.cache.image_hash_cache); }},
      {"cache:\n  enabled: !!bool \"false\"\n",
       [](const Config& c) { EXPECT_FALSE(c.cache.enabled); }},
      // unsigned integers
      {"llm:\n  timeout-secs: 0x1e\n", [](const Config& c) { EXPECT_EQ(c.llm.timeout_secs, 30u); }},
      {"llm:\n  timeout-secs: 0o17\n", [](const Config& c) { EXPECT_EQ(c.llm.timeout_secs, 15u); }},
      {"llm:\n  timeout-secs: 0b101\n", [](const Config& c) { EXPECT_EQ(c.llm.timeout_secs, 5u); }},
      {"llm:\n  timeout-secs: +7\n", [](const Config& c) { EXPECT_EQ(c.llm.timeout_secs, 7u); }},
      {"llm:\n  timeout-secs: 0\n", [](const Config& c) { EXPECT_EQ(c.llm.timeout_secs, 0u); }},
      {"llm:\n  timeout-secs: !!int \"9\"\n",
       [](const Config& c) { EXPECT_EQ(c.llm.timeout_secs, 9u); }},
      {"llm:\n  max-context: 18446744073709551615\n  top-k: 4294967295\n",
       [](const Config& c) {
         // These are the largest values that fit: 2^64-1 for max-context and 2^32-1 for top-k. One
         // past the top-k limit, 4294967296, is refused in the next test.
         EXPECT_EQ(c.llm.max_context, std::numeric_limits<std::uint64_t>::max());
         EXPECT_EQ(c.llm.top_k, 4294967295u);
       }},
      {"image-pipeline:\n  jpeg-quality: 255\n",
       [](const Config& c) { EXPECT_EQ(c.image_pipeline.jpeg_quality, 255); }},
      // floats: integers too, read at double precision then narrowed
      {"llm:\n  temperature: 1\n  top-p: 0\n",
       [](const Config& c) {
         // Integer scalars are accepted for float fields.
         EXPECT_EQ(c.llm.temperature, 1.0f);
         EXPECT_EQ(c.llm.top_p, 0.0f);
       }},
      {"llm:\n  temperature: .5\n  top-p: -1.5e2\n  repeat-penalty: 3.\n",
       [](const Config& c) {
         // A number with no digits before the point, no digits after it, or with a signed exponent
         // is accepted.
         EXPECT_EQ(c.llm.temperature, 0.5f);
         EXPECT_EQ(c.llm.top_p, -150.0f);
         EXPECT_EQ(c.llm.repeat_penalty, 3.0f);
       }},
      {"llm:\n  temperature: 0.1000000000000000055511151231257827\n",
       [](const Config& c) { EXPECT_EQ(c.llm.temperature, 0.1f); }},
      {"llm:\n  temperature: .inf\n  top-p: -.Inf\n  repeat-penalty: .NaN\n",
       [](const Config& c) {
         // .inf, -.Inf and .NaN map to the infinities and NaN in any of these cases. NaN needs
         // isnan because it never compares equal.
         EXPECT_EQ(c.llm.temperature, std::numeric_limits<float>::infinity());
         EXPECT_EQ(c.llm.top_p, -std::numeric_limits<float>::infinity());
         EXPECT_TRUE(std::isnan(c.llm.repeat_penalty));
       }},
      {"llm:\n  temperature: 1e39\n  top-p: 1e-60\n",
       [](const Config& c) {
         // 1e39 fits a double but exceeds float, so narrowing gives infinity, and 1e-60 narrows to
         // zero. Neither is an error, unlike 1e400, which is beyond double and is refused below as
         // a string.
         EXPECT_EQ(c.llm.temperature, std::numeric_limits<float>::infinity());
         EXPECT_EQ(c.llm.top_p, 0.0f);
       }},
      {"llm:\n  temperature: !!float \"2.5\"\n",
       [](const Config& c) { EXPECT_EQ(c.llm.temperature, 2.5f); }},
      // lists
      {"routing:\n  local-only-intents: [SHELL, SHELL, 'x y']\n",
       [](const Config& c) {
         // Duplicates are kept in order, and a quoted item keeps its space.
         EXPECT_EQ(c.routing.local_only_intents, (Strings{"SHELL", "SHELL", "x y"}));
       }},
      {"routing:\n  local-only-intents:\n    - 1\n    - true\n    - ~\n",
       [](const Config& c) {
         // List items are read as text, so 1, true and ~ stay as written.
         EXPECT_EQ(c.routing.local_only_intents, (Strings{"1", "true", "~"}));
       }},
      {"tool-execution:\n  allowed-commands:\n",
       [](const Config& c) { EXPECT_TRUE(c.tool_execution.allowed_commands.empty()); }},
      {"tool-execution:\n  allowed-commands: []\n",
       [](const Config& c) { EXPECT_TRUE(c.tool_execution.allowed_commands.empty()); }},
      // aliases, also to anchors inside skipped values
      {"unlisted:\n  deep: &cmds [ls, git]\ntool-execution:\n  allowed-commands: *cmds\n",
       [](const Config& c) {
         // An anchor defined inside an unlisted, skipped value can still be used by a later alias.
         // An alias also works as a whole section and as a key.
         EXPECT_EQ(c.tool_execution.allowed_commands, (Strings{"ls", "git"}));
       }},
      {"x: &addr 10.0.0.1:9\ny: &srv {bind: *addr}\nserver: *srv\n",
       [](const Config& c) { EXPECT_EQ(c.server.bind, "10.0.0.1:9"); }},
      {"x: &k bind\nserver:\n  *k : 1.2.3.4:5\n",
       [](const Config& c) { EXPECT_EQ(c.server.bind, "1.2.3.4:5"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    c.check(read_ok(c.text));
  }
}

// Each message holds the dotted field path, the problem, and the 1-based line and column where the
// value starts. For "  jpeg-quality: 256" the value follows two spaces, the 13-character key and
// one space, so it starts at column 17. List items add their index, as in allowed-commands[1].
// Leading zeros, quotes and underscores make an integer text a string. Plain inf and 1e400 are
// strings, while yes is boolean true.
TEST(ReadConfig, RefusesWrongValuesWithTheirMessage) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"image-pipeline:\n  jpeg-quality: 256\n",
       "image-pipeline.jpeg-quality: invalid value: integer `256`, expected u8 at line 2 column "
       "17"},
      {"llm:\n  top-k: 4294967296\n",
       "llm.top-k: invalid value: integer `4294967296`, expected u32 at line 2 column 10"},
      {"server:\n  upstream-timeout-secs: -1\n",
       "server.upstream-timeout-secs: invalid value: integer `-1`, expected u64 at line 2 column "
       "26"},
      {"server:\n  upstream-timeout-secs: 99999999999999999999\n",
       "server.upstream-timeout-secs: invalid value: integer `99999999999999999999`, expected u64 "
       "at line 2 column 26"},
      {"server:\n  upstream-timeout-secs: 30.0\n",
       "server.upstream-timeout-secs: invalid type: floating point `30.0`, expected u64 at line 2 "
       "column 26"},
      {"server:\n  upstream-timeout-secs: 010\n",
       "server.upstream-timeout-secs: invalid type: string \"010\", expected u64 at line 2 column "
       "26"},
      {"server:\n  upstream-timeout-secs: \"5\"\n",
       "server.upstream-timeout-secs: invalid type: string \"5\", expected u64 at line 2 column "
       "26"},
      {"server:\n  upstream-timeout-secs: 1_000\n",
       "server.upstream-timeout-secs: invalid type: string \"1_000\", expected u64 at line 2 "
       "column "
       "26"},
      {"image-pipeline:\n  enabled: \"true\"\n",
       "image-pipeline.enabled: invalid type: string \"true\", expected a boolean at line 2 column "
       "12"},
      {"image-pipeline:\n  enabled: 1\n",
       "image-pipeline.enabled: invalid type: integer `1`, expected a boolean at line 2 column 12"},
      {"image-pipeline:\n  enabled: maybe\n",
       "image-pipeline.enabled: invalid type: string \"maybe\", expected a boolean at line 2 "
       "column "
       "12"},
      {"image-pipeline:\n  enabled: !!bool maybe\n",
       "invalid value: string \"maybe\", expected a boolean at line 2 column 12"},
      {"llm:\n  temperature: inf\n",
       "llm.temperature: invalid type: string \"inf\", expected f32 at line 2 column 16"},
      {"llm:\n  temperature: 1e400\n",
       "llm.temperature: invalid type: string \"1e400\", expected f32 at line 2 column 16"},
      {"llm:\n  temperature: yes\n",
       "llm.temperature: invalid type: boolean `true`, expected f32 at line 2 column 16"},
      {"server:\n  bind: [a]\n",
       "server.bind: invalid type: sequence, expected a string at line 2 column 9"},
      {"server:\n  bind: {a: 1}\n",
       "server.bind: invalid type: map, expected a string at line 2 column 9"},
      {"logging:\n  file: [a]\n",
       "logging.file: invalid type: sequence, expected a string at line 2 column 9"},
      {"tool-execution:\n  allowed-commands: ls\n",
       "tool-execution.allowed-commands: invalid type: string \"ls\", expected a sequence at line "
       "2 "
       "column 21"},
      {"tool-execution:\n  allowed-commands: {ls: 1}\n",
       "tool-execution.allowed-commands: invalid type: map, expected a sequence at line 2 column "
       "21"},
      {"tool-execution:\n  allowed-commands: [ls, [git]]\n",
       "tool-execution.allowed-commands[1]: invalid type: sequence, expected a string at line 2 "
       "column 26"},
      {"routing: \"\"\n",
       "routing: invalid type: string \"\", expected struct RoutingConfig at line 1 column 10"},
      {"server: [a]\n",
       "server: invalid type: sequence, expected struct ServerConfig at line 1 column 9"},
      {"logging: 5\n",
       "logging: invalid type: integer `5`, expected struct LoggingConfig at line 1 column 10"},
      {"- a\n", "invalid type: sequence, expected struct Config at line 1 column 1"},
      {"hello\n", "invalid type: string \"hello\", expected struct Config at line 1 column 1"},
      {"server:\n  [a]: x\n",
       "server: invalid type: sequence, expected field identifier at line 2 column 3"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_fails(c.text), c.error) << c.text;
}

// Faults found by the YAML reader itself carry no field path. They are an unclosed flow, a second
// document, an unknown anchor, a control character in a quoted string, and a key repeated at the
// top level or in a section. The control character is placed by byte position, not by line and
// column.
TEST(ReadConfig, ReportsFaultsOfTheYamlReader) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"server: [\n",
       "did not find expected node content at line 2 column 1, while parsing a flow node"},
      {"a: 1\n---\nb: 2\n",
       "deserializing from YAML containing more than one document is not supported at line 2 "
       "column 1"},
      {"---\n---\n",
       "deserializing from YAML containing more than one document is not supported at line 2 "
       "column 1"},
      {"server: *nowhere\n", "unknown anchor at line 1 column 9"},
      {"server:\n  bind: \"a\x01\"\n", "control characters are not allowed at position 18"},
      {"server: {bind: a}\nserver: {bind: b}\n",
       "duplicate entry with key \"server\" at line 2 column 1"},
      {"server:\n  bind: a\n  bind: b\n", "duplicate entry with key \"bind\" at line 3 column 3"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_fails(c.text), c.error) << c.text;
}

// Repeated keys inside an unlisted key's value, or inside an unlisted nested value, are skipped
// without error. This contrasts with the repeated top-level and section keys refused above.
TEST(ReadConfig, RepeatedKeysInsideSkippedValuesAreNotRefused) {
  EXPECT_EQ(read_ok("unlisted:\n  a: 1\n  a: 2\nserver:\n  extra: {k: 1, k: 2}\n"), Config{});
}

// A key written through an alias reaches the event reader as a second bind, which it reports as a
// duplicate field with the section path. read_config_text still ends with the tree's wording,
// because the tree runs after the event reader fails.
TEST(ReadConfig, RepeatedFieldThroughAnAliasIsRefusedByTheRecordReader) {
  const std::string text = "k: &k bind\nserver:\n  bind: a\n  *k : b\n";
  auto events = read_config_from_events(text);
  ASSERT_FALSE(events.has_value());
  EXPECT_EQ(read_error_display(events.error()),
            "server: duplicate field `bind` at line 4 column 3");
  // The tree refuses the repeated key itself, and that is what is reported.
  EXPECT_EQ(read_fails(text), "duplicate entry with key \"bind\" at line 4 column 3");
}

// For each text, the two flags say which reader accepts it on its own, and check runs on
// read_config_text's result. In the first merge case both readers accept, yet bind stays at its
// default. This shows that the event reader's result, which treats << as an unlisted key, is kept
// whenever it succeeds.
TEST(ReadConfig, SecondAttemptRunsOnlyWhenTheFirstFails) {
  struct Case {
    const char* text;
    bool events_ok;
    bool tree_ok;
    std::function<void(const Config&)> check;  // on the result when both or either succeed
  } cases[] = {
      // null where a record or list is expected: only the tree accepts it
      {"~\n", false, true, [](const Config& c) { EXPECT_EQ(c, Config{}); }},
      {"routing: ~\n", false, true,
       [](const Config& c) { EXPECT_TRUE(c.routing.local_only_intents.empty()); }},
      {"tool-execution:\n  allowed-commands: ~\n", false, true,
       [](const Config& c) { EXPECT_TRUE(c.tool_execution.allowed_commands.empty()); }},
      // numbers where text is expected: only the event stream accepts them
      {"server:\n  bind: 8080\n", true, false,
       [](const Config& c) { EXPECT_EQ(c.server.bind, "8080"); }},
      // a merge key is an unlisted key to the event reader...
      {"base: &b {bind: 1.2.3.4:1}\nserver:\n  <<: *b\n", true, true,
       [](const Config& c) { EXPECT_EQ(c.server.bind, "127.0.0.1:8080"); }},
      // ...and takes effect once the tree is read
      {"base: &b {bind: 1.2.3.4:1, upstream-timeout-secs: 9}\n"
       "server:\n  <<: *b\n  upstream-timeout-secs: 3\ncache: ~\n",
       false, true,
       [](const Config& c) {
         EXPECT_EQ(c.server.bind, "1.2.3.4:1");
         EXPECT_EQ(c.server.upstream_timeout_secs, 3u);  // own keys win over merged ones
       }},
      {"a: &a {bind: from-a}\nb: &b {bind: from-b, sanitize-tools: yes}\n"
       "c: &c {<<: *b, upstream-url: from-c}\nserver:\n  <<: [*a, *c]\ncache: ~\n",
       false, true,
       [](const Config& c) {
         EXPECT_EQ(c.server.bind, "from-a");  // earlier merged mappings win
         EXPECT_EQ(c.server.upstream_url, "from-c");
         EXPECT_TRUE(c.server.sanitize_tools);  // merges resolved through a merged mapping
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Each reader is called directly, so its own verdict is checked apart from the combined one.
    EXPECT_EQ(read_config_from_events(c.text).has_value(), c.events_ok);
    EXPECT_EQ(read_config_from_tree(c.text).has_value(), c.tree_ok);
    c.check(read_ok(c.text));
  }
}

// Every text contains cache: ~, which the event reader refuses, so the message compared is always
// the tree reader's. Its type errors name the field path, while its merge and tag errors do not.
TEST(ReadConfig, ReportsTheSecondAttemptsErrorWhenBothFail) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"cache: ~\nserver:\n  bind: 8080\n",
       "server.bind: invalid type: integer `8080`, expected a string at line 3 column 9"},
      {"cache: ~\nlogging:\n  file: true\n",
       "logging.file: invalid type: boolean `true`, expected a string at line 3 column 9"},
      {"cache: ~\nrouting:\n  local-only-intents: [SHELL, 1]\n",
       "routing.local-only-intents[1]: invalid type: integer `1`, expected a string at line 3 "
       "column 31"},
      {"cache: ~\nserver:\n  5: x\n",
       "server: invalid type: integer `5`, expected field identifier at line 3 column 3"},
      {"cache: ~\nllm:\n  ~: x\n",
       "llm: invalid type: unit value, expected field identifier at line 3 column 3"},
      {"cache: ~\n<<: 5\n",
       "expected a mapping or list of mappings for merging, but found scalar at line 2 column 5"},
      {"cache: ~\nserver:\n  <<: [{bind: a}, [b]]\n",
       "expected a mapping for merging, but found sequence at line 3 column 19"},
      {"cache: ~\nserver:\n  <<: [x]\n",
       "expected a mapping for merging, but found scalar at line 3 column 8"},
      {"cache: ~\nserver:\n  <<: !custom {bind: a}\n",
       "unexpected tagged value in merge at line 3 column 7"},
      {"server:\n  bind: !!int abc\ncache: ~\n",
       "invalid value: string \"abc\", expected an integer at line 2 column 9"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_fails(c.text), c.error) << c.text;
}

// Each text is built to make an expanding reader expensive. It must finish within the time bound,
// either reading or failing with a recursion or repetition limit error.
TEST(ReadConfig, HostileInputFailsFastWithAParseError) {
  // 200000 opening brackets. The error lands at column 129, so nesting is cut off long before the
  // end of the text.
  std::string deep(200000, '[');
  // Ten anchors, a0 to a9, each a list of nine aliases to the previous one. Fully expanding a9
  // would give 9^10, about 3.5 billion, copies of x.
  std::string laughs = "a0: &a0 [x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i < 10; ++i) {
    const std::string n = std::to_string(i);
    laughs.append("a").append(n).append(": &a").append(n).append(" [");
    for (int k = 0; k < 9; ++k) {
      laughs += k ? ", *a" : "*a";
      laughs += std::to_string(i - 1);
    }
    laughs += "]\n";
  }
  // 50000 unlisted keys, each with a small nested value. The event reader reads them once, and
  // because of cache: ~ they are read again as a tree, so size alone must not trip a limit.
  std::string wide = "unlisted:\n";
  for (int i = 0; i < 50000; ++i) wide += "  k" + std::to_string(i) + ": [v, {w: x}]\n";
  wide += "cache: ~\n";  // read a second time, as a tree
  // Thirty anchors, m0 to m29, each merging four aliases to the previous one. Resolving m12 would
  // visit 4^12, about 16.8 million, merged mappings.
  std::string merge_bomb = "m0: &m0 {k: 1}\n";
  for (int i = 1; i < 30; ++i) {
    const std::string n = std::to_string(i);
    merge_bomb.append("m").append(n).append(": &m").append(n).append(" {<<: [");
    for (int k = 0; k < 4; ++k) {
      merge_bomb += k ? ", *m" : "*m";
      merge_bomb += std::to_string(i - 1);
    }
    merge_bomb += "]}\n";
  }
  struct Case {
    std::string text;
    std::string error;  // empty: the text reads
  } cases[] = {
      {deep, "recursion limit exceeded at line 1 column 129"},
      {wide, ""},
      {laughs, ""},  // never expanded while skipped
      {laughs + "tool-execution:\n  allowed-commands: *a9\n",
       "tool-execution.allowed-commands[0]: invalid type: sequence, expected a string at line 10 "
       "column 10"},
      {laughs + "cache: ~\n", ""},
      {merge_bomb + "cache: ~\nserver:\n  <<: *m12\n",
       "server: repetition limit exceeded at line 1 column 5"},
      {"a: &a {<<: *a}\ncache: ~\nserver: *a\n",
       "server: recursion limit exceeded at line 1 column 4"},
      {"&r {server: *r, llm: *r, x: [*r, *r]}\n", ""},
  };
  for (const auto& c : cases) {
    // steady_clock is used so that wall-clock adjustments cannot distort the measured time.
    const auto start = std::chrono::steady_clock::now();
    auto result = read_config_text(c.text);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // A generous bound: an expanding reader would take minutes or run out of memory; this only
    // tells "no blow-up" from "slow sanitizer build on a loaded machine".
    EXPECT_LT(elapsed, std::chrono::seconds(30)) << c.text.substr(0, 60);
    // An empty expected error means the text must read. Otherwise the message must match exactly,
    // and "(no error)" is what gets compared when the read succeeds.
    if (c.error.empty())
      EXPECT_TRUE(result.has_value()) << read_error_display(result.error());
    else
      EXPECT_EQ(result ? "(no error)" : read_error_display(result.error()), c.error);
  }
}

}  // namespace
}  // namespace tarnwick::config
