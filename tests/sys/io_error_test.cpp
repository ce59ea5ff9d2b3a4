/*
 * Checks how IoError renders as display and debug text, for OS error numbers and for the simple
 * and custom message forms. It also checks that IoError::from turns standard and Boost error codes
 * carrying OS numbers into the OS form and wraps codes from other categories. Each OS case pairs
 * an errno with the kind name and the system message the debug text must show.
 */
#include "sys/io_error.h"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>
#include <cerrno>
#include <future>

namespace tarnwick::sys {
namespace {

TEST(IoError, OsErrorShowsNumberKindAndSystemText) {
  // EACCES and EPERM share PermissionDenied, while EPROTO has no kind of its own and shows as
  // Uncategorized.
  struct Case {
    int code;
    const char* kind;
    const char* text;
  } cases[] = {
      {EISDIR, "IsADirectory", "Is a directory"},
      {ENOENT, "NotFound", "No such file or directory"},
      {EADDRINUSE, "AddrInUse", "Address already in use"},
      {EACCES, "PermissionDenied", "Permission denied"},
      {EPERM, "PermissionDenied", "Operation not permitted"},
      {ECONNREFUSED, "ConnectionRefused", "Connection refused"},
      {EPROTO, "Uncategorized", "Protocol error"},
  };
  for (const auto& c : cases) {
    const IoError e = IoError::os(c.code);
    // For example, ENOENT on Linux shows as "No such file or directory (os error 2)".
    EXPECT_EQ(io_error_display(e),
              std::string(c.text) + " (os error " + std::to_string(c.code) + ")");
    EXPECT_EQ(io_error_debug(e), "Os { code: " + std::to_string(c.code) + ", kind: " + c.kind +
                                     ", message: \"" + c.text + "\" }");
  }
}

TEST(IoError, MessageFormsShowTheirMessage) {
  const IoError simple =
      IoError::simple(IoErrorKind::InvalidData, "stream did not contain valid UTF-8");
  // The simple form displays only its message; the debug form adds the kind.
  EXPECT_EQ(io_error_display(simple), "stream did not contain valid UTF-8");
  EXPECT_EQ(io_error_debug(simple),
            R"(Error { kind: InvalidData, message: "stream did not contain valid UTF-8" })");

  const IoError custom = IoError::custom(IoErrorKind::Other, "Server error: \"boom\"");
  EXPECT_EQ(io_error_display(custom), "Server error: \"boom\"");
  // Display shows the inner quotes as they are, while debug escapes them inside its quoted error
  // text.
  EXPECT_EQ(io_error_debug(custom), R"(Custom { kind: Other, error: "Server error: \"boom\"" })");
}

TEST(IoError, FromErrorCodeKeepsOsNumbersAndWrapsOtherCategories) {
  EXPECT_EQ(IoError::from(std::error_code(EADDRINUSE, std::system_category())),
            IoError::os(EADDRINUSE));
  // A generic-category code holding an errno also comes out in the OS form.
  EXPECT_EQ(IoError::from(std::make_error_code(std::errc::connection_refused)),
            IoError::os(ECONNREFUSED));
  // Error codes from Asio (a bind that fails) arrive as Boost codes.
  const boost::system::error_code in_use(EADDRINUSE, boost::system::system_category());
  EXPECT_EQ(IoError::from(in_use), IoError::os(EADDRINUSE));
  // The Asio enum converts to a Boost code, which must map the same way as an errno.
  const boost::system::error_code refused = boost::asio::error::connection_refused;
  EXPECT_EQ(IoError::from(refused), IoError::os(ECONNREFUSED));
  // broken_promise belongs to the future category, which carries no OS number, so it is wrapped as
  // Custom with kind Other; only a non-empty display text is required.
  const IoError other = IoError::from(std::make_error_code(std::future_errc::broken_promise));
  EXPECT_EQ(other.form, IoError::Form::Custom);
  EXPECT_EQ(other.kind, IoErrorKind::Other);
  EXPECT_FALSE(io_error_display(other).empty());
}

}  // namespace
}  // namespace tarnwick::sys
