// Soak driver: sends a bounded number of mixed chat requests to the proxy over HTTP/1.1 and
// HTTP/2 (libcurl multi, a fixed number in flight), checks each reply against what its kind must
// give, and samples the proxy's resident memory and open descriptors along the way.
//   driver URL PID TOTAL IN_FLIGHT
// Prints a summary; exits 1 when any reply was not the expected one.
#include <curl/curl.h>
#include <dirent.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

// One request kind: what is sent and what its reply must be; status and must_contain are both
// checked when each transfer completes.
struct Kind {
  const char* name;
  const char* content_type;  // nullptr: none sent
  std::string body;
  long status;
  const char* must_contain;  // in the reply body
};

// Requests cycle through these seven kinds in order of their start count, so the kinds are spread
// evenly over the run.
std::vector<Kind> kinds() {
  const std::string message = R"({"model":"soak","messages":[{"role":"user","content":")";
  return {
      {"local", "application/json", message + R"(who are you?"}]})", 200,
       "Task handled locally by TARNWICK."},
      {"forwarded", "application/json",
       message + R"(please design the architecture of the cache"}],"temperature":0.2})", 200,
       "soak-remote"},
      {"streamed", "application/json", message + R"(design it"}],"stream":true})", 200,
       "data: [DONE]"},
      {"wrong content type", "text/plain", message + R"(x"}]})", 415, "Content-Type"},
      {"no JSON", "application/json", "{\"model\":", 400, ""},
      {"missing field", "application/json", R"({"messages":[]})", 422, "model"},
      {"models", nullptr, "", 200, "\"object\":\"list\""},
  };
}

// Reads the VmRSS line of the proxy's status file and parses the number after the six-character
// prefix; -1 when the file or the line is missing, as after the proxy exits.
long rss_kib(long pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}

// Counts the entries in the proxy's fd directory, skipping the names that begin with a dot ("."
// and ".."); 0 when the directory cannot be opened.
long open_fds(long pid) {
  long n = 0;
  const std::string path = "/proc/" + std::to_string(pid) + "/fd";
  if (DIR* dir = opendir(path.c_str())) {
    while (const dirent* e = readdir(dir)) n += e->d_name[0] != '.';
    closedir(dir);
  }
  return n;
}

// Owns one easy handle and its header list; both must live while the handle is in the multi
// handle, which is why running keeps the Transfer until its completion message is read.
struct Transfer {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy{curl_easy_init(), curl_easy_cleanup};
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers{nullptr,
                                                                      curl_slist_free_all};
  std::string reply;
  std::size_t kind = 0;
  bool http2 = false;
};

// Write callback: stops appending once 64 KiB is held (the chunk that crosses the mark is kept
// whole) but always reports the full size as consumed, since a smaller return would make curl
// abort the transfer.
std::size_t collect(char* data, std::size_t size, std::size_t n, void* user) {
  auto* reply = static_cast<std::string*>(user);
  if (reply->size() < 65536) reply->append(data, size * n);
  return size * n;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: driver URL PID TOTAL IN_FLIGHT\n");
    return 2;
  }
  const std::string base = argv[1];
  const long pid = std::strtol(argv[2], nullptr, 10);
  const long total = std::strtol(argv[3], nullptr, 10);
  const long in_flight = std::strtol(argv[4], nullptr, 10);
  const auto all = kinds();

  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURLM* multi = curl_multi_init();
  // Caps connections per host at the in-flight count, matching the number of transfers kept
  // running at once.
  curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, in_flight);

  std::map<CURL*, std::unique_ptr<Transfer>> running;
  long started = 0, done = 0, unexpected = 0;
  std::map<std::string, long> per_kind;
  // Baseline before any request, printed beside the middle and end samples to show memory growth.
  const long rss_start = rss_kib(pid);
  long rss_middle = -1;
  const auto t0 = std::chrono::steady_clock::now();
  auto start_one = [&] {
    auto t = std::make_unique<Transfer>();
    t->kind = static_cast<std::size_t>(started) % all.size();
    // The protocol flips after each full cycle of kinds: starts 0–6 use HTTP/1.1, 7–13 HTTP/2,
    // 14–20 HTTP/1.1 again.
    t->http2 = (started / static_cast<long>(all.size())) % 2 == 1;
    const Kind& k = all[t->kind];
    CURL* h = t->easy.get();
    // The models kind is a plain GET of the model list; every other kind posts its body to chat
    // completions.
    const bool chat = std::string(k.name) != "models";
    const std::string url = base + (chat ? "/v1/chat/completions" : "/v1/models");
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    // "*" disables any proxy taken from the environment, so requests go straight to the given URL.
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION,
                     t->http2 ? CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE : CURL_HTTP_VERSION_1_1);
    // curl 7.88 fails every request it puts on an existing HTTP/2 cleartext connection (against
    // nginx too), so each HTTP/2 request gets a connection of its own; soak.sh adds a
    // multiplexed h2load run.
    if (t->http2) {
      curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
      curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
    }
    // A stalled reply ends after 30 s as a curl error and is counted as unexpected instead of
    // holding the loop.
    curl_easy_setopt(h, CURLOPT_TIMEOUT, 30L);
    curl_slist* list = nullptr;
    // An empty Expect header stops curl from waiting for a 100-continue before sending the body.
    list = curl_slist_append(list, "Expect:");
    if (k.content_type)
      list = curl_slist_append(list, (std::string("Content-Type: ") + k.content_type).c_str());
    else
      list = curl_slist_append(list, "Content-Type:");
    t->headers.reset(list);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
    if (chat) {
      // curl does not copy POSTFIELDS; the body lives in all, which outlives every transfer.
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, k.body.c_str());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(k.body.size()));
    }
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t->reply);
    curl_multi_add_handle(multi, h);
    running.emplace(h, std::move(t));
    ++started;
  };

  while (done < total) {
    while (started < total && static_cast<long>(running.size()) < in_flight) start_one();
    int still = 0;
    curl_multi_perform(multi, &still);
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg != CURLMSG_DONE) continue;
      CURL* h = msg->easy_handle;
      auto it = running.find(h);
      Transfer& t = *it->second;
      const Kind& k = all[t.kind];
      long status = 0;
      curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
      // An empty must_contain matches any body, so the "no JSON" kind is judged by curl's result
      // and status alone.
      const bool ok = msg->data.result == CURLE_OK && status == k.status &&
                      t.reply.find(k.must_contain) != std::string::npos;
      if (!ok) {
        // Only the first ten failures are printed; the rest are just counted.
        if (unexpected < 10)
          std::fprintf(stderr, "unexpected: %s over %s: curl %d, status %ld, body %.200s\n",
                       k.name, t.http2 ? "HTTP/2" : "HTTP/1.1", msg->data.result, status,
                       t.reply.c_str());
        ++unexpected;
      }
      ++per_kind[k.name];
      // Removed from the multi handle before erasing, because erasing the Transfer frees the easy
      // handle.
      curl_multi_remove_handle(multi, h);
      running.erase(it);
      ++done;
      // Sampled once, when exactly half are done; with total 1, total / 2 is 0 while done is
      // already 1, so the middle sample stays -1.
      if (done == total / 2) rss_middle = rss_kib(pid);
      if (done % 20000 == 0) {
        const double secs =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        std::printf("soak: %ld done, %ld unexpected, %.0f requests/s, proxy RSS %ld KiB, %ld fds\n",
                    done, unexpected, done / secs, rss_kib(pid), open_fds(pid));
        std::fflush(stdout);
      }
    }
    // Waits up to 100 ms for socket activity, so the loop does not spin between performs.
    curl_multi_poll(multi, nullptr, 0, 100, nullptr);
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const long rss_end = rss_kib(pid);
  curl_multi_cleanup(multi);
  for (const auto& [name, n] : per_kind) std::printf("soak: kind %-18s %ld\n", name.c_str(), n);
  std::printf("soak: %ld requests in %.1f s (%.0f/s), %ld unexpected\n", done, secs, done / secs,
              unexpected);
  std::printf("soak: proxy RSS start %ld KiB, middle %ld KiB, end %ld KiB\n", rss_start,
              rss_middle, rss_end);
  return unexpected == 0 ? 0 : 1;
}
