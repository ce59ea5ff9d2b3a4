/*
 * Runs a loopback HTTP/1.1 server on its own io_context threads, whose replies a test scripts per
 * request, plus a forward proxy built on it. Each accepted connection gets a serve coroutine that
 * parses requests with Beast and records them under the mutex. It then calls a copy of the current
 * Script and writes the FakeReply in the framing its Mode asks for, broken and stalled ones
 * included. Atomic counters let tests check connection and body traffic from outside.
 */
#include "support/fake_http_server.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cstdio>
#include <mutex>
#include <optional>
#include <thread>

#include "net/asio.h"

namespace tarnwick::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using net::Task;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// `framing` is the Content-Length or Transfer-Encoding line the Mode decides; an empty reason
// falls back to Beast's standard text for the status.
std::string head_text(const FakeReply& reply, std::string_view framing) {
  std::string reason = reply.reason;
  if (reason.empty())
    reason = std::string(http::obsolete_reason(static_cast<http::status>(reply.status)));
  std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason + "\r\n";
  for (const auto& [name, value] : reply.headers) head += name + ": " + value + "\r\n";
  head += framing;
  if (reply.close) head += "Connection: close\r\n";
  head += "\r\n";
  return head;
}

std::string chunk_text(std::string_view data) {
  char size[32];
  // Chunk sizes are hexadecimal, so a 4096-byte chunk starts with "1000\r\n".
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  return std::string(size) + std::string(data) + "\r\n";
}

}  // namespace

FakeReply FakeReply::json(std::string body, unsigned status) {
  FakeReply reply;
  reply.status = status;
  reply.headers = {{"Content-Type", "application/json"}};
  reply.body = std::move(body);
  return reply;
}

// The io_context threads reach this through a raw pointer, so it must outlive them; the destructor
// joins them while state_ still holds it.
struct FakeHttpServer::State : std::enable_shared_from_this<State> {
  asio::io_context context;
  tcp::acceptor acceptor{context};
  std::vector<std::thread> threads;

  mutable std::mutex mutex;
  Script script;                          // guarded by mutex
  std::vector<RecordedRequest> recorded;  // guarded by mutex
  // Atomic because several io_context threads update them while test threads read them without the
  // mutex.
  std::atomic<std::size_t> accepted{0};
  std::atomic<std::size_t> closed{0};
  std::atomic<std::size_t> body_bytes{0};

  Task<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
      if (ec) co_return;
      // Connections are numbered from 1 in accept order, and each RecordedRequest carries the
      // number, so tests can tell which requests shared a connection.
      const std::size_t index = ++accepted;
      asio::co_spawn(context, serve(std::move(socket), index), asio::detached);
    }
  }

  // Holds the connection until the peer goes away.
  static Task<void> hold(tcp::socket& socket) {
    // Reads and discards whatever the peer sends, keeping the connection open with no reply until
    // the peer closes it or the context stops.
    char scratch[4096];
    for (;;) {
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(scratch), use_tuple);
      if (ec) co_return;
    }
  }

  Task<bool> write(tcp::socket& socket, std::string_view data, std::size_t body_part) {
    auto [ec, n] = co_await asio::async_write(socket, asio::buffer(data), use_tuple);
    if (ec) co_return false;
    // Only the body part is counted, and only after the whole write succeeded; writes of head and
    // framing pass 0.
    body_bytes += body_part;
    co_return true;
  }

  Task<void> pause(std::chrono::milliseconds duration) {
    if (duration.count() <= 0) co_return;
    asio::steady_timer timer(context, duration);
    co_await timer.async_wait(use_tuple);
  }

  Task<void> serve(tcp::socket socket, std::size_t index) {
    co_await serve_requests(socket, index);
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
    ++closed;
  }

  Task<void> serve_requests(tcp::socket& socket, std::size_t index) {
    beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      // Request bodies up to 64 MiB are accepted; a larger one makes async_read fail, and the
      // connection closes.
      parser.body_limit(64 * 1024 * 1024);
      auto [ec, n] = co_await http::async_read(socket, buffer, parser, use_tuple);
      if (ec) co_return;
      auto& message = parser.get();
      RecordedRequest request;
      request.method = std::string(message.method_string());
      request.target = std::string(message.target());
      for (const auto& field : message)
        request.headers.emplace_back(lower(field.name_string()), std::string(field.value()));
      request.body = message.body();
      request.connection = index;
      Script current;
      {
        std::lock_guard lock(mutex);
        recorded.push_back(request);
        // The script is copied under the lock and called outside it, so a slow script or a
        // concurrent set_script does not hold up recording.
        current = script;
      }
      FakeReply reply = current ? current(request) : FakeReply::json("{}");
      co_await pause(reply.delay);
      using Mode = FakeReply::Mode;
      switch (reply.mode) {
        case Mode::Whole: {
          const std::string text =
              head_text(reply, "Content-Length: " + std::to_string(reply.body.size()) + "\r\n") +
              reply.body;
          if (!co_await write(socket, text, reply.body.size())) co_return;
          break;
        }
        case Mode::Chunked:
        case Mode::BreakOff:
        case Mode::Forever: {
          if (!co_await write(socket, head_text(reply, "Transfer-Encoding: chunked\r\n"), 0))
            co_return;
          if (reply.mode == Mode::Forever) {
            // Forever with no chunks sends an SSE-style tick, then cycles through the chunks until
            // max_chunks are written or a write fails, as when the client hangs up.
            if (reply.chunks.empty()) reply.chunks = {"data: tick\n\n"};
            for (std::size_t i = 0; i < reply.max_chunks; ++i) {
              const auto& chunk = reply.chunks[i % reply.chunks.size()];
              if (!co_await write(socket, chunk_text(chunk), chunk.size())) co_return;
              co_await pause(reply.interval);
            }
          } else {
            for (std::size_t i = 0; i < reply.chunks.size(); ++i) {
              if (i > 0) co_await pause(reply.interval);
              if (!co_await write(socket, chunk_text(reply.chunks[i]), reply.chunks[i].size()))
                co_return;
            }
          }
          // BreakOff never sends the terminating zero chunk, and the connection then closes,
          // leaving the body cut short.
          if (reply.mode == Mode::BreakOff) co_return;
          if (!co_await write(socket, "0\r\n\r\n", 0)) co_return;
          break;
        }
        case Mode::Stall:
          co_await hold(socket);
          co_return;
        case Mode::StallBody: {
          const std::string text =
              head_text(reply,
                        "Content-Length: " + std::to_string(reply.body.size() * 2) + "\r\n") +
              reply.body;
          if (!co_await write(socket, text, reply.body.size())) co_return;
          co_await hold(socket);
          co_return;
        }
        case Mode::Raw:
          // Raw writes body and chunks as they are, with no head or framing of its own, so the
          // script supplies the whole reply; the connection then closes.
          if (!co_await write(socket, reply.body, 0)) co_return;
          for (const std::string& piece : reply.chunks) {
            co_await pause(reply.interval);
            if (!co_await write(socket, piece, 0)) co_return;
          }
          co_return;
        case Mode::Close:
          co_return;
      }
      // Loops for the next request on the same connection unless the reply asked to close or the
      // request did not keep the connection alive.
      if (reply.close || !message.keep_alive()) co_return;
    }
  }
};

FakeHttpServer::FakeHttpServer(Script script, unsigned threads)
    : state_(std::make_shared<State>()) {
  state_->script = std::move(script);
  // Port 0 lets the system pick a free port; port() reads back the one actually bound.
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  state_->acceptor.open(endpoint.protocol());
  state_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  state_->acceptor.bind(endpoint);
  state_->acceptor.listen();
  asio::co_spawn(state_->context, state_->accept_loop(), asio::detached);
  for (unsigned i = 0; i < std::max(1u, threads); ++i)
    state_->threads.emplace_back([state = state_.get()] { state->context.run(); });
}

FakeHttpServer::~FakeHttpServer() {
  // Stopping the context makes run return on each thread; joining them before the acceptor closes
  // means no thread still touches the state.
  state_->context.stop();
  for (auto& thread : state_->threads) thread.join();
  boost::system::error_code ignored;
  state_->acceptor.close(ignored);
}

unsigned short FakeHttpServer::port() const { return state_->acceptor.local_endpoint().port(); }

std::string FakeHttpServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port()) + std::string(path);
}

void FakeHttpServer::set_script(Script script) {
  std::lock_guard lock(state_->mutex);
  state_->script = std::move(script);
}

void FakeHttpServer::reply_with(FakeReply reply) {
  set_script([reply = std::move(reply)](const RecordedRequest&) { return reply; });
}

std::vector<RecordedRequest> FakeHttpServer::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->recorded;
}

std::size_t FakeHttpServer::request_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->recorded.size();
}

std::size_t FakeHttpServer::connections_accepted() const { return state_->accepted; }
std::size_t FakeHttpServer::connections_closed() const { return state_->closed; }
std::size_t FakeHttpServer::body_bytes_written() const { return state_->body_bytes; }

FakeForwardProxy::FakeForwardProxy() : server_(std::make_unique<FakeHttpServer>(relay())) {}
FakeForwardProxy::~FakeForwardProxy() = default;
unsigned short FakeForwardProxy::port() const { return server_->port(); }
std::string FakeForwardProxy::url() const { return server_->url(); }
std::vector<RecordedRequest> FakeForwardProxy::requests() const { return server_->requests(); }

// Relays one absolute-form request to its loopback target and hands back the whole reply. The
// fake's own thread waits for the target; that is fine for a test peer.
FakeHttpServer::Script FakeForwardProxy::relay() {
  return [](const RecordedRequest& request) {
    constexpr std::string_view prefix = "http://";
    // Only absolute-form targets, as a client sends them to a forward proxy, are relayed; any
    // other target gets 405.
    if (!request.target.starts_with(prefix)) return FakeReply::json("{}", 405);
    std::string_view rest = std::string_view(request.target).substr(prefix.size());
    const auto slash = rest.find('/');
    const std::string authority(rest.substr(0, slash));
    const std::string path =
        slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
    // With no colon, the whole authority is the host and the port defaults to 80.
    const auto colon = authority.rfind(':');
    const std::string host = authority.substr(0, colon);
    const std::string port = colon == std::string::npos ? "80" : authority.substr(colon + 1);
    if (!host.starts_with("127.") && host != "localhost") return FakeReply::json("{}", 403);
    try {
      asio::io_context context;
      tcp::socket socket(context);
      socket.connect(tcp::endpoint(asio::ip::make_address(host == "localhost" ? "127.0.0.1" : host),
                                   static_cast<unsigned short>(std::stoi(port))));
      http::request<http::string_body> out;
      out.method_string(request.method);
      out.target(path);
      out.version(11);
      for (const auto& [name, value] : request.headers)
        if (name != "proxy-connection") out.set(name, value);
      out.body() = request.body;
      out.prepare_payload();
      http::write(socket, out);
      beast::flat_buffer buffer;
      http::response<http::string_body> in;
      http::read(socket, buffer, in);
      FakeReply reply;
      reply.status = in.result_int();
      reply.reason = std::string(in.reason());
      for (const auto& field : in) {
        const std::string name = lower(field.name_string());
        // Framing and connection headers are dropped because serve writes its own Content-Length
        // for the Whole reply.
        if (name != "content-length" && name != "transfer-encoding" && name != "connection")
          reply.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      }
      reply.body = in.body();
      return reply;
    } catch (const std::exception&) {
      // A failure to connect, write or read, or a port that stoi cannot parse, turns into a 502.
      return FakeReply::json("{}", 502);
    }
  };
}

}  // namespace tarnwick::testing
