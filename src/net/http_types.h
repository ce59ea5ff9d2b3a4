// The request/response seam shared by both server connection kinds, the handlers and the
// outgoing client.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "net/asio.h"
#include "net/http_error.h"

namespace tarnwick::net {

// Header fields in arrival order; names in lower case, values as raw bytes.
using Headers = std::vector<std::pair<std::string, std::string>>;

// The first value of `name` (lower case), or nullopt.
std::optional<std::string_view> find_header(const Headers& headers, std::string_view name);

// Whether `c` may not stand in a field value: a control byte other than tab, or DEL.
constexpr bool is_control_field_byte(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return (byte < 0x20 && byte != '\t') || byte == 0x7f;
}

// Whether `value` is a field value as HTTP defines it: visible bytes and obs-text, with spaces and
// tabs only between them.
bool is_field_value(std::string_view value);

// Whether `lines`, whole lines of a head each with its CR LF, hold a byte no field may hold: a
// control byte other than tab, or DEL, a CR LF pair aside.
bool has_invalid_field_byte(std::string_view lines);

// Whether a field can go on the wire without breaking the message: no CR, LF or NUL in it.
bool is_writable_field(std::string_view name, std::string_view value);

// A body delivered chunk by chunk. Pulling is the back-pressure: the producer keeps only a bounded
// amount buffered ahead of the consumer. Destroying the stream before its end cancels the transfer.
class BodyStream {
 public:
  virtual ~BodyStream() = default;
  // The next non-empty chunk, nullopt at the clean end, or an error (broken transfer, time-out).
  virtual Task<std::expected<std::optional<std::string>, HttpError>> next() = 0;
  // The reader no longer wants the body (its client went away): a pending next() ends at once
  // with an error and the producer stops (an unfinished transfer is abandoned, its connection
  // not reused). May be called while next() is pending, more than once, or after the end. A
  // stream that cannot stop early ignores it and ends its next() as usual.
  virtual void cancel() {}
  // Whether the last next() delivered the rest of the body: the next one gives its end at once.
  // A stream that cannot tell says false.
  virtual bool finished() const { return false; }
};

enum class BodyError {
  TooLarge,   // the body exceeds the limit, announced or found while reading
  Transport,  // the connection failed or the stream was reset before the body's end
};

// One request as a handler sees it, whatever the connection kind.
class Request {
 public:
  virtual ~Request() = default;
  std::string method;  // e.g. "POST"
  std::string target;  // as sent, query included
  std::string path;    // target without the query
  Headers headers;
  // Reads the whole body, at most `limit` bytes. Called at most once.
  virtual Task<std::expected<std::string, BodyError>> read_body(std::size_t limit) = 0;
};

struct Response {
  unsigned status = 200;
  Headers headers;
  // A whole body, or a stream relayed as it arrives (chunked on HTTP/1.1). A stream that ends
  // with an error aborts the reply: HTTP/1.1 closes the connection, HTTP/2 resets the stream.
  std::variant<std::string, std::unique_ptr<BodyStream>> body;
};

// What both connection kinds serve.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual Task<Response> handle(Request& request) = 0;
};

}  // namespace tarnwick::net
