// Heap allocations per chat request, counted by a replaced global operator new: the road from the
// request body to the written reply (parse, pipeline with its classification exchange, local
// reply or forwarded body), and a whole local answer through the in-process server over HTTP/1.1.
// The peers are blocking loopback responders of fixed replies whose threads are not counted; the
// outgoing client's C allocations (malloc, not operator new) are not counted either.
//
// Counters per request: `allocs` (operator new calls) and `alloc_bytes` (bytes asked for).
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "net/runtime.h"
#include "server/chat_handler.h"
#include "server/proxy_server.h"
#include "wire/chat_request.h"

namespace {

// Running totals of counted operator new calls and requested bytes. Each benchmark reads them
// before and after its timed loop and reports the difference; relaxed ordering is enough because
// only the totals are read.
std::atomic<std::uint64_t> g_allocations{0};
std::atomic<std::uint64_t> g_bytes{0};
// Set on a thread to leave its allocations out of the totals; it is per thread, so setting it on
// one thread never hides another's.
thread_local bool t_uncounted = false;  // the peers' and the load client's threads

// Counts the request before size is adjusted, so a zero-byte request still adds one call but no
// bytes. Alignments above alignof(max_align_t) go to aligned_alloc; smaller ones are already met
// by malloc.
void* counted_alloc(std::size_t size, std::size_t align = 0) {
  if (!t_uncounted) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    g_bytes.fetch_add(size, std::memory_order_relaxed);
  }
  // Asking for at least one byte means a null return can only mean failure, which checked() turns
  // into bad_alloc.
  if (size == 0) size = 1;
  // aligned_alloc needs a size that is a multiple of the alignment, so size is rounded up: size
  // 100 with align 64 gives (100 + 63) / 64 * 64 = 128.
  if (align > alignof(std::max_align_t))
    return std::aligned_alloc(align, (size + align - 1) / align * align);
  return std::malloc(size);
}

// The throwing forms of operator new must never return null, so a failed allocation becomes
// std::bad_alloc here.
void* checked(void* p) {
  if (!p) throw std::bad_alloc();
  return p;
}

}  // namespace

// Every form of operator new goes through counted_alloc; the nothrow forms return null on failure
// instead of throwing.
void* operator new(std::size_t n) { return checked(counted_alloc(n)); }
void* operator new[](std::size_t n) { return checked(counted_alloc(n)); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return counted_alloc(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return counted_alloc(n); }
void* operator new(std::size_t n, std::align_val_t a) {
  return checked(counted_alloc(n, static_cast<std::size_t>(a)));
}
void* operator new[](std::size_t n, std::align_val_t a) {
  return checked(counted_alloc(n, static_cast<std::size_t>(a)));
}
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return counted_alloc(n, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return counted_alloc(n, static_cast<std::size_t>(a));
}
// Every form of delete releases with std::free, which matches both malloc and aligned_alloc; the
// size and alignment arguments are ignored.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace tarnwick {
namespace {

// Reads a whole sample file from the TARNWICK_BENCH_DATA directory in binary mode, so the bytes
// stay unchanged; a missing file throws.
std::string sample(const char* name) {
  std::ifstream in(std::string(TARNWICK_BENCH_DATA) + "/" + name, std::ios::binary);
  if (!in) throw std::runtime_error(std::string("no sample ") + name);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A local-road request whose user message is about `bytes` of source-like text.
std::string large_request(std::size_t bytes) {
  // The loop stops once text reaches `bytes`, so it can run past it by less than one snippet. The
  // snippet is already JSON-escaped, so it can be spliced raw into the string literal below.
  std::string text;
  while (text.size() < bytes) text += "fn main() {\\n    println!(\\\"list the files\\\");\\n}\\n";
  return R"({"model":"gpt-4o","messages":[{"role":"system","content":"You are a coding assistant."},)"
         R"({"role":"user","content":"list the files under src: )" +
         text + R"("}],"temperature":0.2})";
}

// Reads one HTTP/1.1 message with a content-length from `fd` (whatever follows stays in `rest`);
// false once the peer has gone.
bool read_message(int fd, std::string& rest, std::string* body = nullptr) {
  // First gathers bytes until the blank line that ends the header, then reads content-length, then
  // gathers until the whole body has arrived.
  std::size_t head_end;
  while ((head_end = rest.find("\r\n\r\n")) == std::string::npos) {
    // A 64 KiB stack buffer per recv; each chunk is appended to rest, which can hold bytes past
    // the header.
    char buffer[65536];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    rest.append(buffer, static_cast<std::size_t>(n));
  }
  std::size_t length = 0;
  // Walks the header one CRLF-terminated line at a time; the last line ends exactly at head_end.
  // Lines are lowercased so header names match in any case.
  for (std::size_t at = 0; at < head_end;) {
    const std::size_t end = rest.find("\r\n", at);
    std::string line = rest.substr(at, end - at);
    for (auto& c : line) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // substr(15) skips the 15 characters of "content-length:", and stoul skips the space after it.
    // With no such header the body length stays 0.
    if (line.starts_with("content-length:")) length = std::stoul(line.substr(15));
    at = end + 2;
  }
  // The header, the 4 bytes of the blank line, and the body: head_end 40 with length 10 gives 54
  // bytes.
  const std::size_t total = head_end + 4 + length;
  while (rest.size() < total) {
    char buffer[65536];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    rest.append(buffer, static_cast<std::size_t>(n));
  }
  // The body is copied out only when the caller asks for it.
  if (body) *body = rest.substr(head_end + 4, length);
  // Only this message is removed, so any bytes of a following message stay in rest for the next
  // call.
  rest.erase(0, total);
  return true;
}

// send may write only part of the data, so the loop resends the remainder. MSG_NOSIGNAL turns a
// closed peer into an error return instead of SIGPIPE.
bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// With listen set, binds and listens (port 0 lets the kernel pick); otherwise connects to the
// port. TCP_NODELAY keeps small requests and replies from waiting on Nagle's algorithm.
int loopback_socket(unsigned short port, bool listen) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // Backlog of 64 pending connections.
  const bool ok = listen ? ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                               ::listen(fd, 64) == 0
                         : ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  if (!ok) throw std::runtime_error("loopback socket failed");
  return fd;
}

// Answers every request on every connection with one fixed JSON reply, a thread per connection.
class FixedPeer {
 public:
  // The whole reply, head and body, is built once, so each request costs a single send of reply_.
  explicit FixedPeer(const std::string& body) {
    reply_ = "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: " +
             std::to_string(body.size()) + "\r\n\r\n" + body;
    listener_ = loopback_socket(0, true);
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    // Reads back the port the kernel chose for the port-0 bind.
    port_ = ntohs(addr.sin_port);
    // threads_.front() is the accept loop; it appends one thread per accepted connection.
    threads_.emplace_back([this] {
      // Each peer thread sets the flag itself, since thread_local state does not carry over to new
      // threads.
      t_uncounted = true;
      for (;;) {
        // Fails once the destructor shuts down the listener, which ends the accept loop.
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        // The destructor walks connections_, so the list and threads_ are only changed under this
        // lock.
        std::lock_guard lock(mutex_);
        connections_.push_back(fd);
        threads_.emplace_back([this, fd] {
          t_uncounted = true;
          std::string rest;
          // Answers each complete request with the fixed reply until the client closes or the
          // destructor shuts the socket down.
          while (read_message(fd, rest) && send_all(fd, reply_)) {
          }
        });
      }
    });
  }
  // Shutting down the listener ends the accept thread; shutting down each connection makes its
  // recv return so its thread ends.
  ~FixedPeer() {
    ::shutdown(listener_, SHUT_RDWR);
    {
      std::lock_guard lock(mutex_);
      for (const int fd : connections_) ::shutdown(fd, SHUT_RDWR);
    }
    // The accept thread is joined first, so threads_ stops growing before the loop walks it.
    threads_.front().join();
    for (std::size_t i = 1; i < threads_.size(); ++i) threads_[i].join();
    // Descriptors are closed only after every thread using them has been joined.
    for (const int fd : connections_) ::close(fd);
    ::close(listener_);
  }
  // Base URL on the peer's chosen port with the given path appended.
  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

 private:
  std::string reply_;
  int listener_ = -1;
  unsigned short port_ = 0;
  std::mutex mutex_;
  std::vector<int> connections_;
  std::vector<std::thread> threads_;
};

// Binds the server to port 0, points the upstream at the remote peer and the model endpoint at the
// model peer, and turns logging off.
config::Config bench_config(const FixedPeer& model, const FixedPeer& remote) {
  config::Config config;
  config.server.bind = "127.0.0.1:0";
  config.server.upstream_url = remote.url("/v1");
  config.llm.endpoint = model.url("/v1/chat/completions");
  config.logging.level = "off";
  return config;
}

// kAvgIterations divides each total by the iteration count, so 5000 allocations over 100
// iterations reports 50 per request.
void count(benchmark::State& state, std::uint64_t allocations, std::uint64_t bytes) {
  using benchmark::Counter;
  state.counters["allocs"] = Counter(static_cast<double>(allocations), Counter::kAvgIterations);
  state.counters["alloc_bytes"] = Counter(static_cast<double>(bytes), Counter::kAvgIterations);
}

// A request sample and the classification verdict the model peer answers with; a null request
// means the generated large one.
struct Road {
  const char* request;
  const char* verdict;
};
// 0: the local road; 1: the forwarding road; 2: the local road with a 1.9 MB user message.
const Road kRoads[] = {{"request-local.json", "verdict-local.json"},
                       {"request-forward.json", "verdict-remote.json"},
                       {nullptr, "verdict-local.json"}};

// Parse, pipeline, reply: what the chat handler does with a body once it has read it.
void BM_AllocsPerChatRoad(benchmark::State& state) {
  // range(0) runs from 0 to 2, as DenseRange(0, 2) below gives.
  const Road& road = kRoads[state.range(0)];
  // 1900 * 1000 bytes is the 1.9 MB message of road 2.
  const std::string body = road.request ? sample(road.request) : large_request(1900 * 1000);
  // The model peer answers the classification exchange with the road's verdict; the remote peer
  // answers forwarded bodies.
  FixedPeer model(sample(road.verdict));
  FixedPeer remote(sample("remote-reply.json"));
  auto runtime = std::move(*net::Runtime::create(1));
  auto made = server::AppState::create(bench_config(model, remote));
  if (!made) throw std::runtime_error(error::app_error_debug(made.error()));
  const auto app = std::make_shared<const server::AppState>(std::move(*made));

  // Each call parses the kept body again, so the count covers parsing, the pipeline and the reply.
  // A parse failure or any status other than 200 yields false.
  const auto one = [&]() -> net::Task<bool> {
    auto request = wire::read_chat_completion_request(body);
    if (!request) co_return false;
    auto reply = co_await server::process_chat_request(app, std::move(*request), std::nullopt);
    co_return reply && reply->status == 200;
  };
  bool ok = runtime->block_on(one());  // connections and pools warmed up, not counted
  // Baseline taken after the warm-up, so only the timed iterations are counted.
  const auto allocations = g_allocations.load();
  const auto bytes = g_bytes.load();
  // block_on runs before `&& ok`, so every iteration still does its request after a failure, and
  // any failure stays recorded.
  for (auto _ : state) ok = runtime->block_on(one()) && ok;
  count(state, g_allocations.load() - allocations, g_bytes.load() - bytes);
  // Counters are set before the skip, so a failed run still reports them.
  if (!ok) state.SkipWithError("a request failed");
}
BENCHMARK(BM_AllocsPerChatRoad)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);

// A whole local answer over one kept-alive HTTP/1.1 connection to the in-process server.
void BM_AllocsPerServedLocalAnswer(benchmark::State& state) {
  // Argument 0 is the sample local request; argument 1 is the 1.9 MB generated one.
  const std::string body =
      state.range(0) == 0 ? sample("request-local.json") : large_request(1900 * 1000);
  FixedPeer model(sample("verdict-local.json"));
  FixedPeer remote(sample("remote-reply.json"));
  auto runtime = std::move(*net::Runtime::create(1));
  auto made = server::ProxyServer::create(bench_config(model, remote));
  if (!made) throw std::runtime_error(error::app_error_debug(made.error()));
  // Held in an optional so the proxy can be destroyed explicitly, before the runtime.
  std::optional<server::ProxyServer> proxy(std::move(*made));
  proxy->workers = runtime->worker_executors();
  // The bound callback hands the listening port to this thread through the promise.
  std::promise<unsigned short> bound;
  auto port = bound.get_future();
  // The server runs detached on the runtime's context; run takes the proxy by move.
  net::asio::co_spawn(
      runtime->context(),
      [&]() -> net::Task<void> {
        (void)co_await std::move(*proxy).run(
            [&bound](const server::Endpoint& endpoint) { bound.set_value(endpoint.port()); });
      },
      net::asio::detached);

  // From here the benchmark thread's own work (sending, receiving, building reply strings) is left
  // out, so the counts come from the server's side.
  t_uncounted = true;
  // port.get() blocks until the server has bound, so the connect cannot come too early.
  const int fd = loopback_socket(port.get(), false);
  // Built once, with a content-length that matches the body.
  const std::string request =
      "POST /v1/chat/completions HTTP/1.1\r\nhost: bench\r\n"
      "content-type: application/json\r\ncontent-length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body;
  std::string rest;
  std::string reply;
  // One request and its reply on the kept-alive connection. rest carries bytes past a reply over
  // to the next call, and the reply must contain the local-answer text.
  const auto exchange = [&] {
    return send_all(fd, request) && read_message(fd, rest, &reply) &&
           reply.find("Task handled locally") != std::string::npos;
  };
  // The warm-up exchange is made before the baseline, so it is not counted.
  bool ok = exchange();
  const auto allocations = g_allocations.load();
  const auto bytes = g_bytes.load();
  for (auto _ : state) ok = exchange() && ok;
  count(state, g_allocations.load() - allocations, g_bytes.load() - bytes);
  // Counting is restored for this thread before teardown.
  t_uncounted = false;
  ::close(fd);
  if (!ok) state.SkipWithError("a request failed");
  // The proxy holds executors taken from the runtime, so it is destroyed before the runtime.
  proxy.reset();
  runtime.reset();
}
// Argument 0 is the sample request and 1 the large one.
BENCHMARK(BM_AllocsPerServedLocalAnswer)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tarnwick
