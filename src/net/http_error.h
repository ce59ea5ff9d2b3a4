// The outgoing client's failure value: what failed and for which URL.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

namespace tarnwick::net {

struct HttpError {
  enum class Kind {
    Builder,   // the outgoing client or the request could not be built (bad URL, bad option)
    Request,   // the request could not be sent or its reply head not received (connect, DNS, reset)
    Timeout,   // the total time limit ran out
    Body,      // the reply body could not be read to its end
    Decode,    // the reply body could not be decoded into what the caller asked for
    TooLarge,  // the reply body went beyond the reader's limit (`limit`)
  };
  Kind kind = Kind::Request;
  std::string url;     // of the call, as used; may be empty when no URL is known
  std::string detail;  // the underlying reason, e.g. the socket's or TLS library's message
  // A further cause (e.g. the JSON reading failure behind a Decode), display text only.
  std::optional<std::string> cause;
  std::size_t limit = 0;  // TooLarge: the bound in bytes
  bool operator==(const HttpError&) const = default;
};

// One line saying what failed and for which URL, e.g.
// "error sending request for url (http://127.0.0.1:1/x)". Causes are not appended. Here and in the
// debug form the URL is shown by url_display: no password, no query.
std::string http_error_display(const HttpError& error);
// The debug form, naming kind, url and cause.
std::string http_error_debug(const HttpError& error);

}  // namespace tarnwick::net
