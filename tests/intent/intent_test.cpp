/*
 * Checks the text form of the Intent enum and the reverse lookup from a name supplied by the
 * model.
 */
#include "intent/intent.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace tarnwick::intent {
namespace {

TEST(IntentText, IsTheUpperCaseNameInDeclaredOrder) {
  const char* names[] = {"SHELL",  "SIMPLE_CODE", "DEBUG",  "ARCHITECTURE", "EXPLORATION",
                         "REVIEW", "META",        "VISION", "UNKNOWN"};
  // Casting 0 through 8 relies on the enumerators being numbered from zero in this order; fmt
  // formatting must produce the same text as intent_text.
  for (int i = 0; i < 9; ++i) {
    const auto intent = static_cast<Intent>(i);
    EXPECT_EQ(intent_text(intent), names[i]);
    EXPECT_EQ(fmt::format("{}", intent), names[i]);
  }
}

// Names are upper-cased with the full Unicode mapping and then compared exactly. No spaces are
// trimmed, "UNKNOWN" and an unmatched name give the same result, and SIMPLE_CODE also accepts the
// forms without the underscore.
TEST(IntentFromName, UpperCasesWithFullMappingThenLooksUpExactly) {
  struct Case {
    const char* name;
    Intent expected;
  } cases[] = {
      {"shell", Intent::Shell},
      {"Shell", Intent::Shell},
      {"SHELL", Intent::Shell},
      {"\u017fhell", Intent::Shell},  // long s upper-cases to S
      {"simple_code", Intent::SimpleCode},
      {"SimpleCode", Intent::SimpleCode},
      {"SIMPLECODE", Intent::SimpleCode},
      {"debug", Intent::Debug},
      {"Architecture", Intent::Architecture},
      {"exploration", Intent::Exploration},
      {"review", Intent::Review},
      {"meta", Intent::Meta},
      {"vision", Intent::Vision},
      {" SHELL", Intent::Unknown},
      {"SHELL ", Intent::Unknown},
      {"simple code", Intent::Unknown},
      {"", Intent::Unknown},
      {"UNKNOWN", Intent::Unknown},
      {"SHELLS", Intent::Unknown},
  };
  for (const auto& c : cases) EXPECT_EQ(intent_from_name(c.name), c.expected) << c.name;
}

}  // namespace
}  // namespace tarnwick::intent
