#include "net/http_types.h"

#include <gtest/gtest.h>

#include <string>

namespace tarnwick::net {
namespace {

// Reply heads are checked 16 bytes at a time: each case is tried at every place against the
// blocks, so that a pair split between two blocks, or a byte at a block's edge, is judged as
// anywhere else.
TEST(HasInvalidFieldByte, JudgesEveryByteWhereverItFalls) {
  struct Case {
    std::string lines;
    bool invalid;
  } cases[] = {
      {"a: b\r\n", false},
      {"a: b\r\nc: d\r\n", false},
      {"a:\tb \x80\xff~\r\n", false},  // tab and obs-text are field bytes
      {"a: b\rc\r\n", true},          // a bare CR
      {"a: b\nc\r\n", true},          // a bare LF
      {"a: b\r\r\n", true},
      {"a: b\r\n\n", true},
      {"a: b\r", true},  // a CR at the very end
      {std::string("a: \0b\r\n", 7), true},
      {"a: \x1f\r\n", true},
      {"a: \x7f\r\n", true},
      {"a: \x01\r\n", true},
      // Heads of several blocks, with pairs that fall on the blocks' edges.
      {"a: b\r\nc: d\r\ne: f\r\ng: h\r\ni: j\r\nk: l\r\nm: n\r\n", false},
      {"a: b\r\nc: d\r\ne: f\r\ng: h\r\ni: j\r\nk: l\rm: n\r\n", true},
      {"a: b\r\nc: d\r\ne: f\r\ng: h\r\ni: j\r\nk: l\nm: n\r\n", true},
      {std::string(40, 'v') + "\r\n" + std::string(40, 'w') + "\r\n", false},
      {std::string(40, 'v') + "\r" + std::string(40, 'w') + "\r\n", true},
      {std::string(40, 'v') + "\r" + std::string(16, 'w') + "\n" + std::string(40, 'z') + "\r\n",
       true},
  };
  for (const Case& c : cases) {
    for (std::size_t at = 0; at < 40; ++at) {
      const std::string lines = std::string(at, 'x') + c.lines + std::string(at % 7, 'y');
      EXPECT_EQ(has_invalid_field_byte(lines), c.invalid) << at << ": " << c.lines;
      EXPECT_EQ(has_invalid_field_byte(std::string(at, 'x') + c.lines), c.invalid)
          << at << " at the end: " << c.lines;
    }
  }
  EXPECT_FALSE(has_invalid_field_byte(""));
}

}  // namespace
}  // namespace tarnwick::net
