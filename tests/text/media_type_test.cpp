/*
 * Checks parse_media_type, which accepts a Content-Type value only if it fits the media type
 * grammar and returns its type and subtype. Also checks media_type_parameter, which looks up one
 * parameter by name under far looser rules.
 */
#include "text/media_type.h"

#include <gtest/gtest.h>

#include <string>

namespace tarnwick::text {
namespace {

// Type and subtype keep their case. Optional white space is allowed around ";" and at the end, but
// not around "/" or "=". Every parameter needs a name, "=" and a value; a quoted value, which may
// hold backslash escapes, must close; and a trailing ";" is refused.
TEST(ParseMediaType, AcceptsOnlyTheGrammar) {
  struct Case {
    const char* in;
    const char* type;  // null: refused
    const char* subtype;
  } cases[] = {
      {"application/json", "application", "json"},
      {"Application/JSON", "Application", "JSON"},
      {"application/vnd.api+json; charset=utf-8", "application", "vnd.api+json"},
      {"application/json ;\tcharset=\"ut\\\"f-8\"  ", "application", "json"},
      {"text/plain;a=1;b=2", "text", "plain"},
      {"application/json;", nullptr, nullptr},
      {"application/json; charset", nullptr, nullptr},
      {"application/json; charset=", nullptr, nullptr},
      {"application/json; charset=\"open", nullptr, nullptr},
      {"application/json; charset = utf-8", nullptr, nullptr},
      {"application /json", nullptr, nullptr},
      {"application/", nullptr, nullptr},
      {"/json", nullptr, nullptr},
      {"json", nullptr, nullptr},
      {"", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    const auto media = parse_media_type(c.in);
    if (c.type == nullptr) {
      EXPECT_FALSE(media.has_value()) << c.in;
      continue;
    }
    ASSERT_TRUE(media.has_value()) << c.in;
    EXPECT_EQ(media->type, c.type) << c.in;
    EXPECT_EQ(media->subtype, c.subtype) << c.in;
  }
}

// Names match without regard to case but must match in full. Spaces around "=" and the value are
// trimmed, matching outer quotes are removed and a lone quote is kept as the value. Pieces without
// "=" are skipped, and the first match wins.
TEST(MediaTypeParameter, FindsTheFirstNamedParameterLoosely) {
  struct Case {
    const char* content_type;
    const char* value;  // null: none
  } cases[] = {
      {"text/plain; charset=ISO-8859-1", "ISO-8859-1"},
      {"text/plain;CHARSET=latin1", "latin1"},
      {"text/plain; charset=\"utf-16\"", "utf-16"},
      {"text/plain; charset = koi8-r ", "koi8-r"},
      {"text/plain; format=flowed; charset=utf-8; charset=latin1", "utf-8"},
      {"text/plain; junk; charset=utf-8;", "utf-8"},
      {"text/plain; charset=", ""},
      {"text/plain; charset=\"", "\""},
      {"text/plain; charsets=utf-8", nullptr},
      {"text/plain", nullptr},
      {"charset=utf-8", nullptr},  // before the first ";" is the media type itself
      {"", nullptr},
  };
  for (const auto& c : cases) {
    const auto value = media_type_parameter(c.content_type, "charset");
    if (c.value == nullptr) {
      EXPECT_FALSE(value.has_value()) << c.content_type;
    } else {
      EXPECT_EQ(value, c.value) << c.content_type;
    }
  }
}

}  // namespace
}  // namespace tarnwick::text
