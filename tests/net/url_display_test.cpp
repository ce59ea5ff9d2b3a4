#include "net/url_display.h"

#include <gtest/gtest.h>

namespace tarnwick::net {
namespace {

TEST(UrlDisplay, LeavesOutThePasswordAndTheQuery) {
  struct Case {
    const char* url;
    const char* shown;
  } cases[] = {
      {"http://127.0.0.1:8081/v1/chat/completions", "http://127.0.0.1:8081/v1/chat/completions"},
      {"https://api.example.com/v1", "https://api.example.com/v1"},
      {"http://user:secret@host/v1/chat/completions", "http://user:***@host/v1/chat/completions"},
      {"http://user:secret@host/v1/chat/completions?key=abc",
       "http://user:***@host/v1/chat/completions"},
      // The path appended after a configured query is part of that query.
      {"http://user:secret@host/v1?key=abc/chat/completions", "http://user:***@host/v1"},
      {"http://host/v1?key=abc", "http://host/v1"},
      {"http://host/v1#frag", "http://host/v1"},
      {"http://host?key=abc", "http://host"},
      {"http://host#x?key=abc", "http://host"},
      {"http://user:secret@host", "http://user:***@host"},
      {"http://user:secret@host:8443?token=t", "http://user:***@host:8443"},
      {"http://user:p%40ss:w@[::1]:8080/x", "http://user:***@[::1]:8080/x"},
      // The last "@" of the authority ends the user information.
      {"http://user:pa@ss@host/x", "http://user:***@host/x"},
      {"http://user@host/x", "http://user@host/x"},
      {"http://user:@host/x", "http://user:@host/x"},
      {"http://host/path@with:colon", "http://host/path@with:colon"},
      {"http://[::1]:8080/x", "http://[::1]:8080/x"},
      // Without a scheme the text begins with its authority.
      {"user:secret@host/v1?key=abc", "user:***@host/v1"},
      {"not a url?key=abc", "not a url"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(url_display(c.url), c.shown) << c.url;
}

}  // namespace
}  // namespace tarnwick::net
