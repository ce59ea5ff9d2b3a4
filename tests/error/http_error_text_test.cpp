/*
 * Checks the two renderings of an HttpError against a table of cases. The display text names only
 * the kind and, when there is one, the URL. The debug text adds the detail or cause, and leaves
 * out any field that is empty. In both texts a password is shown as *** and the URL is cut at its
 * query.
 */
#include <gtest/gtest.h>

#include "net/http_error.h"

namespace tarnwick::net {
namespace {

TEST(HttpErrorText, DisplayNamesWhatFailedAndTheUrlButNotTheCauseNorSecrets) {
  struct Case {
    HttpError error;
    const char* display;
    const char* debug;
  } cases[] = {
      {{HttpError::Kind::Request, "http://127.0.0.1:1/v1/chat/completions", "Connection refused",
        std::nullopt},
       "error sending request for url (http://127.0.0.1:1/v1/chat/completions)",
       R"(HttpError { kind: Request, url: "http://127.0.0.1:1/v1/chat/completions", detail: "Connection refused" })"},
      {{HttpError::Kind::Decode, "http://h/x", "", "expected value at line 1 column 1"},
       "error decoding response body for url (http://h/x)",
       R"(HttpError { kind: Decode, url: "http://h/x", cause: "expected value at line 1 column 1" })"},
      {{HttpError::Kind::Builder, "", "bad \"scheme\"", std::nullopt},
       "builder error",
       R"(HttpError { kind: Builder, detail: "bad \"scheme\"" })"},
      {{HttpError::Kind::Timeout, "http://h/", "", std::nullopt},
       "operation timed out for url (http://h/)",
       R"(HttpError { kind: Timeout, url: "http://h/" })"},
      {{HttpError::Kind::Request, "http://u:secret@h:9/v1?key=abc/chat/completions", "refused",
        std::nullopt},
       "error sending request for url (http://u:***@h:9/v1)",
       R"(HttpError { kind: Request, url: "http://u:***@h:9/v1", detail: "refused" })"},
      {{HttpError::Kind::Body, "", "", std::nullopt},
       "error reading a body from connection",
       "HttpError { kind: Body }"},
  };
  // Each case checks both renderings, so a failure names the expected text for each.
  for (const auto& c : cases) {
    EXPECT_EQ(http_error_display(c.error), c.display);
    EXPECT_EQ(http_error_debug(c.error), c.debug);
  }
}

}  // namespace
}  // namespace tarnwick::net
