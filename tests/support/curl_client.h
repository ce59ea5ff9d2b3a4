// The tests' own client: one blocking libcurl transfer, HTTP/1.1 or HTTP/2 by prior knowledge.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnwick::testing {

enum class Protocol { Http1, Http2 };

const char* protocol_name(Protocol p);

struct CurlReply {
  CURLcode code = CURLE_OK;
  long status = 0;
  long http_version = 0;  // CURL_HTTP_VERSION_1_1 or CURL_HTTP_VERSION_2_0
  // Header lines of the final reply in arrival order, names lower-cased, without the status line.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // empty when the request did not keep it

  // The value of the first header called `name` (lower case), or "" when absent.
  std::string header(std::string_view name) const;
  std::size_t count(std::string_view name) const;
  bool has(std::string_view name) const { return count(name) > 0; }
};

struct CurlRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::string> headers;  // "name: value" lines as curl takes them
  std::optional<std::string> body;
  Protocol protocol = Protocol::Http1;
  std::chrono::milliseconds timeout{std::chrono::seconds(20)};
  // Called with each piece of the body as it arrives; return false to abort the transfer.
  std::function<bool(std::string_view)> on_data;
  // Receive buffer size (small to read slowly together with on_data pauses).
  long buffer_size = 0;
  // False for long streams: the body goes to on_data only and the reply keeps none of it.
  bool keep_body = true;
};

// Makes `request` a slow reader: a small receive buffer, a pause of 2 ms after each piece, and
// leaving the transfer once `duration` has passed; `received` counts the body bytes taken.
void read_slowly(CurlRequest& request, std::size_t& received, std::chrono::milliseconds duration);

// A POST of `body` to `url` as application/json.
CurlRequest json_post(std::string url, std::string body, Protocol protocol = Protocol::Http1);

// Never goes through a proxy from the environment; curl adds no content type of its own.
CurlReply curl_perform(const CurlRequest& request);

// curl_perform with keep_body off.
CurlReply curl_stream(CurlRequest request);

}  // namespace tarnwick::testing
