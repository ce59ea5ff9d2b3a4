// A libcurl transfer that hands the body to a callback and keeps none of it, for long streams.
#pragma once

#include <curl/curl.h>

#include <functional>
#include <memory>
#include <string_view>

#include "server/curl_client.h"

namespace tarnwick::faults {

// Result of curl_stream: `code` is libcurl's result for the whole transfer, and `status` is the
// HTTP response code read after it, which stays 0 when no response arrived.
struct StreamOutcome {
  CURLcode code = CURLE_OK;
  long status = 0;
};

// Sends `request` like curl_perform but passes each body piece to `request.on_data` only.
inline StreamOutcome curl_stream(const server::testing::CurlRequest& request) {
  // The unique_ptr runs curl_easy_cleanup on every return path; the header list is not owned this
  // way and is freed by hand at the end.
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), curl_easy_cleanup);
  CURL* h = easy.get();
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  // "*" makes libcurl bypass any proxy named in the environment for every host.
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  // Http2 speaks HTTP/2 from the first byte with no upgrade step; every other protocol value is
  // pinned to HTTP/1.1.
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION,
                   request.protocol == server::testing::Protocol::Http2
                       ? CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE
                       : CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  if (request.body) {
    // libcurl does not copy POSTFIELDS, so the body must outlive curl_easy_perform. The explicit
    // size also lets the body contain zero bytes.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body->data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
  }
  curl_slist* list = nullptr;
  for (const auto& line : request.headers) list = curl_slist_append(list, line.c_str());
  // An empty "Expect:" stops libcurl adding its own Expect header, so the body is sent without
  // waiting for a 100 Continue reply.
  list = curl_slist_append(list, "Expect:");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
  using Sink = std::function<bool(std::string_view)>;
  const Sink* sink = &request.on_data;
  curl_easy_setopt(
      h, CURLOPT_WRITEFUNCTION,
      +[](char* data, std::size_t size, std::size_t n, void* user) -> std::size_t {
        const auto& on_data = *static_cast<const Sink*>(user);
        if (on_data && !on_data({data, size * n})) return 0;
        return size * n;
      });
  curl_easy_setopt(h, CURLOPT_WRITEDATA, sink);
  if (request.buffer_size > 0) curl_easy_setopt(h, CURLOPT_BUFFERSIZE, request.buffer_size);
  StreamOutcome outcome;
  outcome.code = curl_easy_perform(h);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &outcome.status);
  // Freed only after the transfer, because libcurl reads the header list while it runs.
  curl_slist_free_all(list);
  return outcome;
}

}  // namespace tarnwick::faults
