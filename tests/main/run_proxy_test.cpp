#include "main/run_proxy.h"

#include <gtest/gtest.h>

namespace tarnwick::main {
namespace {

TEST(PathDebugForm, QuotesTheTextAndShowsBytesThatAreNoTextAsHex) {
  struct Case {
    std::string bytes;
    std::string shown;
  } cases[] = {
      {"tarnwick.yaml", R"("tarnwick.yaml")"},
      {R"(C:\cfg\p.yaml)", R"("C:\\cfg\\p.yaml")"},
      {"say \"hi\".yaml", R"("say \"hi\".yaml")"},
      {"a\tb\nc\rd", R"("a\tb\nc\rd")"},
      {"\x1b[31m.yaml", R"("\u{1b}[31m.yaml")"},
      {"caf\xc3\xa9.yaml", "\"caf\xc3\xa9.yaml\""},
      {"a\xff\xfe"
       "b",
       R"("a\xFF\xFEb")"},
      // A cut-off sequence is one invalid run; what follows it reads as text again.
      {"\xe2\x82"
       "x\\",
       R"("\xE2\x82x\\")"},
      {"", R"("")"},
  };
  for (const Case& c : cases) EXPECT_EQ(path_debug_form(c.bytes), c.shown) << c.shown;
}

}  // namespace
}  // namespace tarnwick::main
