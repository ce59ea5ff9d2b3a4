// The whole proxy in-process on 127.0.0.1:0 between a fake local model and a fake remote service,
// with its connection limits open to the test, plus what the fault tests measure: open file
// descriptors and resident memory of this process.
#pragma once

#include <dirent.h>
#include <malloc.h>

#include <cstddef>
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// From the sanitizer runtime (GCC ships no header for it).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "net/asio.h"
#include "net/runtime.h"
#include "server/connection_limits.h"
#include "server/proxy_server.h"
#include "support/fake_http_server.h"

namespace tarnwick::faults {

using testing::FakeHttpServer;
using testing::FakeReply;
using namespace std::chrono_literals;

// A local model reply whose verdict is `intent` with `confidence`.
inline FakeReply verdict_reply(std::string_view intent, double confidence) {
  std::string verdict = "{\\\"intent\\\":\\\"" + std::string(intent) +
                        "\\\",\\\"confidence\\\":" + std::to_string(confidence) + "}";
  return FakeReply::json(
      R"({"id":"c","object":"chat.completion","created":1,"model":"m","choices":[{"index":0,)"
      R"("message":{"role":"assistant","content":")" +
      verdict +
      R"("},"finish_reason":"stop"}],"usage":{"prompt_tokens":1,"completion_tokens":1,)"
      R"("total_tokens":2}})");
}

// A JSON reply that never ends: 64 KiB chunks, 64 GiB in all, more than any limit lets through.
inline FakeReply endless_json_reply() {
  FakeReply endless;
  endless.mode = FakeReply::Mode::Forever;
  endless.headers = {{"Content-Type", "application/json"}};
  endless.chunks = {"[" + std::string(64 * 1024 - 1, ' ')};
  endless.max_chunks = 1u << 20;
  return endless;
}

// A chat request body whose one user message is `text`.
inline std::string chat_body(std::string_view text, bool stream) {
  return std::string(R"({"model":"client-model","messages":[{"role":"user","content":")") +
         std::string(text) + R"("}])" + (stream ? R"(,"stream":true})" : "}");
}

class Proxy {
 public:
  using AdjustConfig = std::function<void(config::Config&)>;
  using AdjustLimits = std::function<void(server::ConnectionLimits&)>;

  // Served as in production: the accept loop on one worker, every connection on one of
  // `threads` single-threaded worker contexts.
  explicit Proxy(const AdjustConfig& adjust_config = {}, const AdjustLimits& adjust_limits = {},
                 unsigned threads = 2) {
    local_model.reply_with(verdict_reply("ARCHITECTURE", 0.95));
    remote.reply_with(FakeReply::json(R"({"ok":true})"));
    config::Config config;
    config.server.bind = "127.0.0.1:0";
    config.server.upstream_url = remote.url("");
    config.server.upstream_timeout_secs = 10;
    config.llm.endpoint = local_model.url("/v1/chat/completions");
    config.llm.timeout_secs = 10;
    config.logging.level = "off";
    if (adjust_config) adjust_config(config);
    auto made = server::ProxyServer::create(std::move(config));
    if (!made) throw std::runtime_error(error::app_error_debug(made.error()));
    server_.emplace(std::move(*made));
    if (adjust_limits) adjust_limits(server_->limits);
    auto runtime = net::Runtime::create(threads);
    if (!runtime) throw std::runtime_error(sys::io_error_debug(runtime.error()));
    runtime_ = std::move(*runtime);
    server_->workers = runtime_->worker_executors();
    std::promise<unsigned short> bound;
    auto port = bound.get_future();
    net::asio::co_spawn(
        runtime_->context(),
        [this, &bound]() -> net::Task<void> {
          (void)co_await std::move(*server_).run(
              [&bound](const server::Endpoint& endpoint) { bound.set_value(endpoint.port()); });
        },
        net::asio::detached);
    if (port.wait_for(10s) != std::future_status::ready)
      throw std::runtime_error("the proxy did not start listening");
    port_ = port.get();
  }

  ~Proxy() {
    // What the server object still shares with the serving task goes first; the rest goes with
    // the workers, while each of their contexts can still be reached.
    server_.reset();
    runtime_.reset();
  }

  std::string url(std::string_view path = "/v1/chat/completions") const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  unsigned short port() const { return port_; }

  // Declared first: they outlive the proxy that talks to them.
  FakeHttpServer local_model;
  FakeHttpServer remote;

 private:
  std::optional<server::ProxyServer> server_;
  std::unique_ptr<net::Runtime> runtime_;
  unsigned short port_ = 0;
};

inline std::size_t open_fds() {
  std::size_t n = 0;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (const dirent* entry = ::readdir(dir)) n += entry->d_name[0] != '.';
    ::closedir(dir);
  }
  return n - 1;  // the directory stream itself
}

// " tcp 7F000001:A3F2 -> 7F000001:1F90 st 01" for a TCP socket inode, "" for other sockets.
inline std::string socket_ports(const std::string& inode) {
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  std::getline(tcp, line);
  while (std::getline(tcp, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, node;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
        timeout >> node;
    if (node == inode) return " tcp " + local + " -> " + remote + " st " + state;
  }
  return "";
}

// What each open descriptor refers to, one per line, for failure messages.
inline std::string fd_listing() {
  std::string out;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (const dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      char target[256] = {};
      const std::string path = std::string("/proc/self/fd/") + entry->d_name;
      const ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
      std::string what = n > 0 ? target : "?";
      if (what.starts_with("socket:[")) what += socket_ports(what.substr(8, what.size() - 9));
      out += std::string(entry->d_name) + " -> " + what + "\n";
    }
    ::closedir(dir);
  }
  return out;
}

// Heap bytes in use now (freed blocks held back by a sanitizer not counted).
inline std::size_t live_heap_bytes() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return __sanitizer_get_current_allocated_bytes();
#else
  const auto info = ::mallinfo2();
  return info.uordblks + info.hblkhd;
#endif
}

// Resident set of this process in bytes.
inline std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// Raises the soft limit on open files to `wanted` (or the hard limit); gives the new soft limit.
inline rlim_t raise_fd_limit(rlim_t wanted) {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur < wanted) {
    limit.rlim_cur = std::min(wanted, limit.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &limit);
    ::getrlimit(RLIMIT_NOFILE, &limit);
  }
  return limit.rlim_cur;
}

}  // namespace tarnwick::faults
