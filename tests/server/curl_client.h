// A small blocking libcurl client for the server tests: HTTP/1.1 or HTTP/2 by prior knowledge.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnwick::server::testing {

enum class Protocol { Http1, Http2 };

inline const char* protocol_name(Protocol p) { return p == Protocol::Http1 ? "http1" : "http2"; }

struct CurlReply {
  CURLcode code = CURLE_OK;
  long status = 0;
  long http_version = 0;  // CURL_HTTP_VERSION_1_1 or CURL_HTTP_VERSION_2_0
  // Header lines of the final reply in arrival order, names lower-cased, without the status line.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The value of the first header called `name` (lower case), or "" when absent.
  std::string header(std::string_view name) const {
    for (const auto& [key, value] : headers)
      if (key == name) return value;
    return {};
  }
  std::size_t count(std::string_view name) const {
    std::size_t n = 0;
    for (const auto& [key, value] : headers) n += key == name;
    return n;
  }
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
};

namespace detail {
inline std::size_t write_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* pair = static_cast<std::pair<CurlReply*, const CurlRequest*>*>(user);
  const std::string_view piece(data, size * count);
  if (pair->second->on_data && !pair->second->on_data(piece)) return 0;
  pair->first->body.append(piece);
  return size * count;
}
inline std::size_t write_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* reply = static_cast<CurlReply*>(user);
  std::string line(data, size * count);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (line.starts_with("HTTP/")) {
    reply->headers.clear();  // a new (final or interim) reply starts
    return size * count;
  }
  const auto colon = line.find(':');
  if (colon == std::string::npos) return size * count;
  std::string name = line.substr(0, colon);
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string value = line.substr(colon + 1);
  while (!value.empty() && value.front() == ' ') value.erase(0, 1);
  reply->headers.emplace_back(std::move(name), std::move(value));
  return size * count;
}
}  // namespace detail

inline CurlReply curl_perform(const CurlRequest& request) {
  CurlReply reply;
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), curl_easy_cleanup);
  CURL* h = easy.get();
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION,
                   request.protocol == Protocol::Http2 ? CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE
                                                       : CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  if (request.method == "HEAD") curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  if (request.body) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body->data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
  }
  curl_slist* list = nullptr;
  bool named_type = false;
  for (const auto& line : request.headers) {
    list = curl_slist_append(list, line.c_str());
    std::string lower = line.substr(0, 13);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    named_type = named_type || lower == "content-type:";
  }
  // curl would add its own content type to a POST body; the tests name it or leave it out.
  if (request.body && !named_type) list = curl_slist_append(list, "Content-Type:");
  list = curl_slist_append(list, "Expect:");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
  std::pair<CurlReply*, const CurlRequest*> sink{&reply, &request};
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, detail::write_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, detail::write_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &reply);
  if (request.buffer_size > 0) curl_easy_setopt(h, CURLOPT_BUFFERSIZE, request.buffer_size);
  reply.code = curl_easy_perform(h);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &reply.status);
  curl_easy_getinfo(h, CURLINFO_HTTP_VERSION, &reply.http_version);
  curl_slist_free_all(list);
  return reply;
}

}  // namespace tarnwick::server::testing
