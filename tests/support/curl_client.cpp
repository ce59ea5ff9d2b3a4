/*
 * Runs one blocking libcurl transfer per CurlRequest and gathers the result into a CurlReply.
 * curl_perform sets up the handle and header list, then gives write_body a Sink that reaches both
 * request and reply. That way on_data can see or stop each body piece, while keep_body decides
 * whether the piece is also stored; write_header fills the reply's headers. read_slowly and
 * curl_stream only adjust a request before it reaches curl_perform.
 */
#include "support/curl_client.h"

#include <cctype>
#include <memory>
#include <thread>

namespace tarnwick::testing {
namespace {

// Lets the single write callback reach both reply and request; it lives on curl_perform's stack
// for the whole transfer.
struct Sink {
  CurlReply* reply;
  const CurlRequest* request;
};

std::size_t write_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const std::string_view piece(data, size * count);
  // Returning a count other than the piece's size makes curl abort with a write error, which is
  // how on_data returning false stops the transfer.
  if (sink->request->on_data && !sink->request->on_data(piece)) return 0;
  if (sink->request->keep_body) sink->reply->body.append(piece);
  return size * count;
}

std::size_t write_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* reply = static_cast<CurlReply*>(user);
  std::string line(data, size * count);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (line.starts_with("HTTP/")) {
    // curl reports the head of every reply, interim 1xx ones included, so clearing here keeps only
    // the last reply's headers.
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

}  // namespace

const char* protocol_name(Protocol p) { return p == Protocol::Http1 ? "http1" : "http2"; }

std::string CurlReply::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (key == name) return value;
  return {};
}

std::size_t CurlReply::count(std::string_view name) const {
  std::size_t n = 0;
  for (const auto& [key, value] : headers) n += key == name;
  return n;
}

CurlRequest json_post(std::string url, std::string body, Protocol protocol) {
  CurlRequest request;
  request.method = "POST";
  request.url = std::move(url);
  request.headers = {"Content-Type: application/json"};
  request.body = std::move(body);
  request.protocol = protocol;
  return request;
}

void read_slowly(CurlRequest& request, std::size_t& received, std::chrono::milliseconds duration) {
  request.buffer_size = 16 * 1024;
  const auto until = std::chrono::steady_clock::now() + duration;
  request.on_data = [&received, until](std::string_view piece) {
    received += piece.size();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // Returning false once the deadline has passed aborts the transfer; the lambda holds
    // `received` by reference, so that counter must outlive every use of the request.
    return std::chrono::steady_clock::now() < until;
  };
}

CurlReply curl_perform(const CurlRequest& request) {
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
    // curl does not copy POSTFIELDS data, so the body stays owned by `request`, which outlives the
    // perform call.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body->data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
  }
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> list(nullptr, curl_slist_free_all);
  const auto append = [&list](const char* line) {
    // curl_slist_append returns the list head, so ownership is released just before the call and
    // taken back from its result.
    list.reset(curl_slist_append(list.release(), line));
  };
  bool named_type = false;
  for (const auto& line : request.headers) {
    append(line.c_str());
    // 13 characters is exactly the length of "content-type:", so comparing them lower-cased finds
    // that header whatever its case.
    std::string lower = line.substr(0, 13);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    named_type = named_type || lower == "content-type:";
  }
  // curl would add its own content type to a POST body; the tests name it or leave it out.
  if (request.body && !named_type) append("Content-Type:");
  // An empty Expect: stops curl sending Expect: 100-continue ahead of larger POST bodies.
  append("Expect:");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.get());
  Sink sink{&reply, &request};
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, write_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, write_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &reply);
  if (request.buffer_size > 0) curl_easy_setopt(h, CURLOPT_BUFFERSIZE, request.buffer_size);
  // reply.code carries curl's result, including the write error when on_data stopped the transfer;
  // status stays 0 when no response arrived.
  reply.code = curl_easy_perform(h);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &reply.status);
  curl_easy_getinfo(h, CURLINFO_HTTP_VERSION, &reply.http_version);
  return reply;
}

CurlReply curl_stream(CurlRequest request) {
  request.keep_body = false;
  return curl_perform(request);
}

}  // namespace tarnwick::testing
