#include "net/http_client.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <charconv>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <tuple>
#include <utility>
#include <vector>

#include "net/body_buffers.h"
#include "net/deferred_starts.h"
#include "net/runtime.h"
#include "net/url.h"
#include "text/ascii.h"

namespace tarnwick::net {
namespace {

using namespace std::string_view_literals;
using Clock = std::chrono::steady_clock;
using tcp = asio::ip::tcp;
using ErrorCode = boost::system::error_code;
using ContextExecutor = asio::io_context::executor_type;
using TlsStream = asio::ssl::stream<tcp::socket&>;
namespace http = boost::beast::http;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr const char* kTimedOut = "operation timed out";
// Generous, as common clients are: a remote service may send long ids or cookies.
constexpr std::uint32_t kHeadLimit = 256 * 1024;
constexpr std::size_t kMaxReadSize = 64 * 1024;
// A reply head, and with it the whole of a usual small reply, is read into this much room. A
// streamed body then stays with the peer until its reader asks for it.
constexpr std::size_t kHeadReadSize = 4 * 1024;
// A buffer that held more than that is given back once empty: hundreds of connections may wait
// in the pool, or on their readers, and most replies are small.
constexpr std::size_t kKeptBufferLimit = 16 * 1024;

HttpError make_error(HttpError::Kind kind, std::string url, std::string detail) {
  HttpError error;
  error.kind = kind;
  error.url = std::move(url);
  error.detail = std::move(detail);
  return error;
}

// What the client shares with every worker's pool and stream; constant after `create` but for
// the TLS context, made once at the first https:// connection (loading the trusted certificates
// costs megabytes that a client of plain http:// peers never needs). OpenSSL makes TLS sessions
// from one context on several threads at once.
struct Shared {
  OutgoingOptions options;
  std::size_t read_size = kMaxReadSize;

  // The TLS context, or why it cannot be made.
  std::expected<asio::ssl::context*, std::string> tls() {
    std::call_once(tls_once_, [this] { make_tls(); });
    if (!tls_) return std::unexpected(tls_failure_);
    return &*tls_;
  }

 private:
  void make_tls() {
    asio::ssl::context context(asio::ssl::context::tls_client);
    SSL_CTX_set_min_proto_version(context.native_handle(), TLS1_2_VERSION);
    ErrorCode ec;
    if (options.ca_file)
      context.load_verify_file(*options.ca_file, ec);
    else
      context.set_default_verify_paths(ec);
    if (ec) {
      tls_failure_ = "cannot load the trusted certificates: " + ec.message();
      return;
    }
    context.set_verify_mode(asio::ssl::verify_peer);
    tls_.emplace(std::move(context));
  }

  std::once_flag tls_once_;
  std::optional<asio::ssl::context> tls_;
  std::string tls_failure_;
};

constexpr std::size_t kUsualFields = 12;

// One reply's parser: fields and body bytes go straight to the connection's records.
class ReplyParser final : public http::basic_parser<false> {
 public:
  ReplyParser(Headers& headers, std::string& body) : headers_(headers), body_(body) {
    header_limit(kHeadLimit);
    body_limit(boost::none);  // the readers bound the body themselves
  }
  unsigned status = 0;
  std::size_t limit = std::numeric_limits<std::size_t>::max();  // for the bytes in `body`
  bool over_limit = false;
  // Set while the bytes parsed lie in `body` itself: where the next body byte goes. A piece of a
  // body of known length is already there; a chunked body's framing is squeezed out.
  char* in_place = nullptr;
  std::uint64_t chunk_left = 0;  // of the current chunk of a chunked body

 private:
  void on_request_impl(http::verb, boost::beast::string_view, boost::beast::string_view, int,
                       ErrorCode&) override {}
  void on_response_impl(int code, boost::beast::string_view, int, ErrorCode&) override {
    status = static_cast<unsigned>(code);
  }
  void on_field_impl(http::field, boost::beast::string_view name, boost::beast::string_view value,
                     ErrorCode&) override {
    // One allocation for a usual reply head in place of a growth chain.
    if (headers_.empty()) headers_.reserve(kUsualFields);
    headers_.emplace_back(text::ascii_lower(std::string_view(name.data(), name.size())),
                          std::string(value.data(), value.size()));
  }
  void on_header_impl(ErrorCode&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, ErrorCode&) override {}
  std::size_t on_body_impl(boost::beast::string_view piece, ErrorCode& ec) override {
    return take(piece, ec);
  }
  void on_chunk_header_impl(std::uint64_t size, boost::beast::string_view, ErrorCode&) override {
    chunk_left = size;
  }
  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view piece,
                                 ErrorCode& ec) override {
    const std::size_t taken = take(piece, ec);
    chunk_left -= taken;
    return taken;
  }
  void on_finish_impl(ErrorCode&) override {}

  std::size_t take(boost::beast::string_view piece, ErrorCode& ec) {
    if (in_place) {
      if (piece.data() != in_place) std::memmove(in_place, piece.data(), piece.size());
      in_place += piece.size();
      return piece.size();
    }
    if (piece.size() > limit - std::min(limit, body_.size())) {
      over_limit = true;
      ec = http::error::body_limit;
      return 0;
    }
    body_.append(piece.data(), piece.size());
    return piece.size();
  }

  Headers& headers_;
  std::string& body_;
};

struct WorkerPool;

// Kept-alive connections to one origin (or one HTTP proxy) in one worker's pool. A connection is
// made only when none is idle, so the pool never holds more than were in use at once; those
// beyond what is in use now stay at the bottom (reuse is last in, first out) and age out.
struct OriginPool {
  std::string key;
  std::vector<std::shared_ptr<struct Connection>> idle;  // most recently used last
};

// How calls to one URL go out: decided once per URL and worker's pool.
struct Route {
  std::string url;  // as the caller gave it
  bool tls = false;
  std::string host;  // bare: for SNI and the certificate check
  std::string host_field;
  std::string target;        // origin form, or absolute form through an HTTP proxy
  std::string connect_host;  // bare: where the TCP connection goes (the proxy or the origin)
  std::uint16_t connect_port = 0;
  bool tunnel = false;              // CONNECT through the proxy first
  std::string tunnel_target;        // host:port for CONNECT
  std::string proxy_authorization;  // "Basic ..." or empty
  OriginPool* origin = nullptr;     // in the pool that made the route
};

// One connection to a peer (or its proxy), with the records of the exchange it carries. Touched
// only on its worker's pool's thread.
struct Connection final : std::enable_shared_from_this<Connection>, Deferrable {
  Connection(WorkerPool& owner, OriginPool& origin_pool, const asio::any_io_executor& executor)
      : pool(&owner), origin(&origin_pool), socket(executor), deadline(executor) {}
  ~Connection() { cancel_idle_watch(); }

  WorkerPool* pool;    // outlives it: held by whoever holds a busy connection, owns idle ones
  OriginPool* origin;  // in `pool`
  tcp::socket socket;
  std::unique_ptr<TlsStream> tls;
  std::optional<tcp::resolver> resolver;
  asio::steady_timer deadline;
  boost::beast::flat_buffer buffer;  // reused from exchange to exchange
  std::string head;                  // the request head, reused likewise
  std::size_t buffered_peak = 0;     // the most `buffer` held since it was last given back
  char peeked = 0;                   // for the idle watch

  // The current exchange.
  unsigned epoch = 0;
  bool busy = false;
  bool expired = false;    // the time limit ran out
  bool cancelled = false;  // the reader cancelled the body
  std::size_t received = 0;
  Headers headers;
  std::string body;  // parsed body bytes not yet handed to the reader
  std::optional<ReplyParser> parser;
  Clock::time_point idle_since;
  Clock::time_point limit = Clock::time_point::max();  // the current exchange's
  bool deadline_armed = false;

  void begin(Clock::time_point until) {
    ++epoch;
    busy = true;
    expired = cancelled = false;
    received = 0;
    headers.clear();
    body.clear();
    limit = until;
    if (until == Clock::time_point::max()) return;
    // A timer still armed for an earlier exchange's later limit is kept: it fires early and
    // re-arms itself, so a kept-alive connection's exchange costs no timer operation.
    if (deadline_armed && deadline.expiry() <= until) return;
    deadline.expires_at(until);
    watch_deadline();
  }

  void watch_deadline() {
    deadline_armed = true;
    deadline.async_wait([weak = weak_from_this()](ErrorCode ec) {
      auto self = weak.lock();
      if (ec == asio::error::operation_aborted || !self) return;  // re-armed earlier, or gone
      self->deadline_armed = false;
      if (!self->busy || self->limit == Clock::time_point::max()) return;
      if (self->limit > Clock::now()) {
        self->deadline.expires_at(self->limit);
        self->watch_deadline();
        return;
      }
      self->expired = true;
      self->abort();
    });
  }

  // Starts the idle watch: anything readable on an idle connection (its peer closing it, or
  // stray bytes) ends it. A peeking receive, not a readiness wait: a wait re-registers the socket
  // with epoll each time.
  void start_now() override;
  // Takes a watch that has not started yet off its pool's deferred starts: false when there is
  // none (it has started, or was never deferred).
  bool cancel_idle_watch();

  // Ends whatever waits on the connection; it is never used again.
  void abort() {
    cancel_idle_watch();
    if (resolver) resolver->cancel();
    ErrorCode ignored;
    socket.close(ignored);
  }

  bool reusable() const {
    return parser && parser->is_done() && parser->keep_alive() && !expired && !cancelled &&
           socket.is_open() && buffer.size() == 0;
  }
};

void give_back_buffer(Connection& c) {
  if (c.buffered_peak <= kKeptBufferLimit) return;
  c.buffer.shrink_to_fit();
  c.buffered_peak = 0;
}

bool peer_gone(const ErrorCode& ec) {
  return ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == asio::error::broken_pipe || ec == asio::ssl::error::stream_truncated;
}

// One worker's pool: its kept-alive connections by origin, and everything of its exchanges,
// run on `executor`.
struct WorkerPool : std::enable_shared_from_this<WorkerPool> {
  WorkerPool(std::shared_ptr<Shared> from, asio::execution_context& owner,
             asio::any_io_executor where, bool one_thread)
      : shared(std::move(from)),
        context(&owner),
        alone(one_thread),
        executor(std::move(where)),
        starts(DeferredStarts::of(executor)),
        sweep(executor) {}
  ~WorkerPool() {
    for (auto& origin : origins)
      for (auto& connection : origin.idle) connection->abort();
  }

  std::shared_ptr<Shared> shared;  // its TLS context is used by every connection's TLS stream
  asio::execution_context* context;
  bool alone;  // one thread runs the context: the context's own executor, no strand
  asio::any_io_executor executor;
  DeferredStarts* starts;  // the idle watches', or null when more than one thread runs the context
  asio::steady_timer sweep;
  bool sweep_armed = false;
  std::deque<OriginPool> origins;  // stable addresses: routes point into it
  std::shared_ptr<const Route> last_route;

  // Whether a task on `caller` may run the pool's work inline.
  bool serves(const asio::any_io_executor& caller) const {
    if (alone) return &asio::query(caller, asio::execution::context) == context;
    return caller == executor;
  }
  bool on_own_thread() const {
    if (auto* e = executor.target<ContextExecutor>()) return e->running_in_this_thread();
    if (auto* e = executor.target<asio::strand<ContextExecutor>>())
      return e->running_in_this_thread();
    if (auto* e = executor.target<asio::strand<asio::any_io_executor>>())
      return e->running_in_this_thread();
    return false;
  }

  OriginPool& origin_for(const std::string& key) {
    for (auto& origin : origins)
      if (origin.key == key) return origin;
    origins.push_back(OriginPool{key, {}});
    return origins.back();
  }

  std::expected<std::shared_ptr<const Route>, HttpError> route_for(const std::string& url) {
    if (last_route && last_route->url == url) return last_route;
    auto made = make_route(url);
    if (!made) return std::unexpected(std::move(made.error()));
    last_route = std::make_shared<const Route>(std::move(*made));
    return last_route;
  }

  std::expected<Route, HttpError> make_route(const std::string& text) {
    auto url = parse_url(text);
    if (!url) return std::unexpected(make_error(HttpError::Kind::Builder, text, url.error()));
    if (url->scheme != "http" && url->scheme != "https")
      return std::unexpected(
          make_error(HttpError::Kind::Builder, text, "URL scheme is not allowed"));
    Route route;
    route.url = text;
    route.tls = url->scheme == "https";
    const std::uint16_t port = url->port.value_or(route.tls ? 443 : 80);
    route.host = bare_host(url->host);
    route.host_field = url->host;
    if (url->port) route.host_field += ":" + std::to_string(*url->port);
    const std::string path = url->path_and_query.empty()          ? "/"
                             : url->path_and_query.front() == '?' ? "/" + url->path_and_query
                                                                  : url->path_and_query;
    route.target = path;
    route.connect_host = route.host;
    route.connect_port = port;
    std::string key = url->scheme + "://" + route.host_field;

    if (const auto proxy_text = shared->options.proxies.proxy_for(url->scheme, url->host)) {
      auto proxy = parse_url(*proxy_text);
      if (!proxy)
        return std::unexpected(
            make_error(HttpError::Kind::Request, text, "unusable proxy URL: " + proxy.error()));
      if (proxy->scheme != "http")
        return std::unexpected(make_error(
            HttpError::Kind::Request, text,
            "proxy scheme `" + proxy->scheme + "` is not supported: only http:// proxies are"));
      route.connect_host = bare_host(proxy->host);
      route.connect_port = proxy->port.value_or(80);
      if (proxy->has_credentials)
        route.proxy_authorization = "Basic " + base64(proxy->user + ":" + proxy->password);
      const std::string via = proxy->host + ":" + std::to_string(route.connect_port);
      if (route.tls) {
        route.tunnel = true;
        route.tunnel_target = url->host + ":" + std::to_string(port);
        key += " via " + via + " " + route.proxy_authorization;
      } else {
        // Absolute form: one connection to the proxy serves every http:// origin.
        route.target = "http://" + route.host_field + path;
        key = "proxy " + via + " " + route.proxy_authorization;
      }
    }
    route.origin = &origin_for(key);
    return route;
  }

  // A kept-alive connection to the route's origin, or null.
  std::shared_ptr<Connection> take_idle(OriginPool& origin) {
    if (origin.idle.empty()) return nullptr;
    auto connection = std::move(origin.idle.back());
    origin.idle.pop_back();
    // The watch for the peer closing it, unless it never started.
    if (!connection->cancel_idle_watch()) {
      ErrorCode ignored;
      connection->socket.cancel(ignored);
    }
    return connection;
  }

  // Back to the pool after a whole reply.
  void release(std::shared_ptr<Connection> connection) {
    connection->busy = false;
    connection->idle_since = Clock::now();
    give_back_buffer(*connection);
    // Most idle connections are taken again within a millisecond: their watch never starts.
    DeferredStarts::defer(starts, *connection);
    connection->origin->idle.push_back(std::move(connection));
    arm_sweep(shared->options.idle_timeout);
  }

  void drop_idle(Connection& connection) {
    auto& idle = connection.origin->idle;
    for (auto it = idle.begin(); it != idle.end(); ++it)
      if (it->get() == &connection) {
        connection.abort();
        idle.erase(it);
        return;
      }
  }

  void arm_sweep(Clock::duration after) {
    if (sweep_armed) return;
    sweep_armed = true;
    sweep.expires_after(after);
    sweep.async_wait([weak = weak_from_this()](ErrorCode ec) {
      auto self = weak.lock();
      if (!self) return;
      self->sweep_armed = false;
      if (!ec) self->prune();
    });
  }

  void prune() {
    const auto now = Clock::now();
    const auto limit = std::chrono::duration_cast<Clock::duration>(shared->options.idle_timeout);
    std::optional<Clock::time_point> oldest;
    for (auto& origin : origins) {
      auto& idle = origin.idle;
      std::size_t kept = 0;
      for (auto& connection : idle) {
        if (now - connection->idle_since >= limit) {
          connection->abort();
          continue;
        }
        if (!oldest || connection->idle_since < *oldest) oldest = connection->idle_since;
        idle[kept++] = std::move(connection);
      }
      idle.resize(kept);
    }
    if (oldest) arm_sweep(*oldest + limit - now);
  }
};

bool Connection::cancel_idle_watch() { return DeferredStarts::cancel(pool->starts, *this); }

void Connection::start_now() {
  socket.async_receive(
      asio::buffer(&peeked, 1), asio::socket_base::message_peek,
      [weak = weak_from_this(), current = epoch](ErrorCode ec, std::size_t) {
        auto self = weak.lock();
        if (ec == asio::error::operation_aborted || !self || self->busy || self->epoch != current)
          return;
        self->pool->drop_idle(*self);
      });
}

// The connection's byte stream, plain or TLS. Plain functions, not coroutines: the operation's
// own awaitable is all a read or write costs.
Task<std::tuple<ErrorCode, std::size_t>> read_some(Connection& c, std::size_t room) {
  const auto space = c.buffer.prepare(room);
  if (c.tls) return c.tls->async_read_some(space, kTuple);
  return c.socket.async_read_some(space, kTuple);
}

// Books what a read brought.
void took(Connection& c, std::size_t bytes) {
  c.buffer.commit(bytes);
  c.received += bytes;
  c.buffered_peak = std::max(c.buffered_peak, c.buffer.size());
}

// Reads into the empty `chunk`, after the bytes the buffer still holds (the start of a framing
// line): all of them are then parsed where they lie (`parse_in_place`).
Task<std::tuple<ErrorCode, std::size_t>> read_some_into(Connection& c, std::string& chunk,
                                                        std::size_t room) {
  const std::size_t carried = c.buffer.size();
  const std::size_t size = carried + room;
  // A kept buffer far larger than the read would hold its room for as long as the chunk lives.
  std::string kept = take_body_buffer();
  if (kept.capacity() >= size && kept.capacity() - size <= size / 4)
    chunk = std::move(kept);
  else
    give_body_buffer(std::move(kept));
  chunk.resize_and_overwrite(size, [](char*, std::size_t n) { return n; });
  if (carried > 0) std::memcpy(chunk.data(), c.buffer.data().data(), carried);
  c.buffer.consume(carried);
  c.buffer.shrink_to_fit();  // a streamed body needs no room of the connection's meanwhile
  const auto space = asio::buffer(chunk.data() + carried, room);
  if (c.tls) return c.tls->async_read_some(space, kTuple);
  return c.socket.async_read_some(space, kTuple);
}

Task<std::tuple<ErrorCode, std::size_t>> write_all(Connection& c, std::string_view body) {
  const std::array<asio::const_buffer, 2> out{asio::buffer(c.head), asio::buffer(body)};
  if (c.tls) return asio::async_write(*c.tls, out, kTuple);
  return asio::async_write(c.socket, out, kTuple);
}

// Why an operation of the current exchange failed, as the caller sees it.
HttpError failure(const Connection& c, const ErrorCode& ec, HttpError::Kind kind,
                  const std::string& url) {
  if (c.expired) return make_error(HttpError::Kind::Timeout, url, kTimedOut);
  if (c.cancelled) return make_error(HttpError::Kind::Body, url, "transfer cancelled");
  if (ec == asio::error::operation_aborted)
    return make_error(kind, url,
                      kind == HttpError::Kind::Body ? "transfer cancelled" : "request cancelled");
  return make_error(kind, url, ec.message());
}

// Drops, from a whole reply head at the start of `buffer`, each field whose lines hold a byte no
// field may hold (a bare CR, a control byte): the parser would refuse the whole reply for it, and
// a good answer is worth more than one broken field. A framing field is kept, so that such a
// reply still fails. Does nothing until the whole head is there.
void drop_invalid_fields(boost::beast::flat_buffer& buffer) {
  const std::string_view bytes(static_cast<const char*>(buffer.data().data()), buffer.size());
  const std::size_t end = bytes.find("\r\n\r\n");
  if (end == std::string_view::npos) return;
  const std::string_view head = bytes.substr(0, end + 2);  // each line with its CR LF
  if (!has_invalid_field_byte(head)) return;

  std::string kept;
  kept.reserve(bytes.size());
  std::size_t at = head.find("\r\n") + 2;
  kept.append(head.substr(0, at));  // the status line
  while (at < head.size()) {
    // One field: its line and the lines that continue it (they start with white space).
    std::size_t next = head.find("\r\n", at) + 2;
    while (next < head.size() && (head[next] == ' ' || head[next] == '\t'))
      next = head.find("\r\n", next) + 2;
    const std::string_view field = head.substr(at, next - at);
    const std::string_view name = field.substr(0, field.find(':'));
    if (!has_invalid_field_byte(field) || text::ascii_iequals(name, "content-length") ||
        text::ascii_iequals(name, "transfer-encoding"))
      kept.append(field);
    at = next;
  }
  kept.append(bytes.substr(head.size()));
  buffer.consume(buffer.size());
  const auto room = buffer.prepare(kept.size());
  std::memcpy(room.data(), kept.data(), kept.size());
  buffer.commit(kept.size());
}

// Puts `n` bytes into the current reply until it needs more, ends, fails or (not eager) has its
// head: the bytes it took.
std::size_t feed(ReplyParser& parser, const char* bytes, std::size_t n, ErrorCode& ec) {
  std::size_t at = 0;
  while (at < n && !parser.is_done()) {
    const std::size_t used = parser.put(asio::buffer(bytes + at, n - at), ec);
    at += used;
    if (ec == http::error::need_more) {
      ec = {};
      break;
    }
    if (ec || used == 0) break;
    if (!parser.eager() && parser.is_header_done()) break;
  }
  return at;
}

// Parses what the buffer holds into the current reply. False on a malformed reply.
bool parse_buffered(Connection& c, ErrorCode& ec) {
  c.buffer.consume(
      feed(*c.parser, static_cast<const char*>(c.buffer.data().data()), c.buffer.size(), ec));
  return !ec;
}

// Parses the first `n` bytes of `c.body`, which then holds just the body bytes among them. What
// the parser cannot take yet (a framing line cut by the read) waits in the buffer. False on a
// malformed reply.
bool parse_in_place(Connection& c, std::size_t n, ErrorCode& ec) {
  std::string& chunk = c.body;
  c.parser->in_place = chunk.data();
  const char* at = chunk.data() + feed(*c.parser, chunk.data(), n, ec);
  const char* const end = chunk.data() + n;
  const auto body_bytes = static_cast<std::size_t>(c.parser->in_place - chunk.data());
  c.parser->in_place = nullptr;
  if (ec) {
    chunk.clear();
    return false;
  }
  if (at < end) {  // before the resize, whose terminator may land on them
    const auto left = static_cast<std::size_t>(end - at);
    std::memcpy(c.buffer.prepare(left).data(), at, left);
    c.buffer.commit(left);
  }
  chunk.resize(body_bytes);
  // A short read's chunk keeps no large room while its reader holds it.
  if (chunk.size() < chunk.capacity() / 2) {
    std::string exact(chunk);
    give_body_buffer(std::move(chunk));
    chunk = std::move(exact);
  }
  return true;
}

// Reads up to the end of a reply head, skipping interim 1xx heads.
Task<std::optional<ErrorCode>> read_head(Connection& c, bool no_body) {
  for (;;) {
    c.headers.clear();
    c.parser.emplace(c.headers, c.body);
    c.parser->skip(no_body);
    for (;;) {
      ErrorCode ec;
      drop_invalid_fields(c.buffer);
      if (!parse_buffered(c, ec)) co_return ec;
      if (c.parser->is_header_done()) break;
      auto [read_error, n] = co_await read_some(c, kHeadReadSize);
      took(c, n);
      if (read_error) co_return read_error;
    }
    const unsigned status = c.parser->status;
    if (status < 100 || status >= 200 || status == 101) break;
  }
  c.parser->eager(true);
  co_return std::nullopt;
}

// Connects the fresh connection to the route's first hop, opens the tunnel and TLS when asked.
Task<std::optional<HttpError>> open(Connection& c, const Route& route, Shared& shared) {
  auto fail = [&](const ErrorCode& ec) {
    return std::optional(failure(c, ec, HttpError::Kind::Request, route.url));
  };
  ErrorCode ec;
  const auto address = asio::ip::make_address(route.connect_host, ec);
  if (!ec) {
    auto [connect_error] = co_await c.socket.async_connect({address, route.connect_port}, kTuple);
    if (connect_error) co_return fail(connect_error);
  } else {
    c.resolver.emplace(c.socket.get_executor());
    auto [resolve_error, found] = co_await c.resolver->async_resolve(
        route.connect_host, std::to_string(route.connect_port), kTuple);
    c.resolver.reset();
    if (c.expired || resolve_error) co_return fail(resolve_error);
    auto [connect_error, endpoint] = co_await asio::async_connect(c.socket, found, kTuple);
    if (c.expired || connect_error) co_return fail(connect_error);
  }
  c.socket.set_option(tcp::no_delay(true), ec);

  if (route.tunnel) {
    c.head.clear();
    c.head +=
        "CONNECT " + route.tunnel_target + " HTTP/1.1\r\nhost: " + route.tunnel_target + "\r\n";
    if (!route.proxy_authorization.empty())
      c.head += "proxy-authorization: " + route.proxy_authorization + "\r\n";
    c.head += "\r\n";
    auto [written, n] = co_await write_all(c, {});
    if (written) co_return fail(written);
    if (auto bad = co_await read_head(c, true)) co_return fail(*bad);
    if (c.parser->status < 200 || c.parser->status > 299)
      co_return make_error(
          HttpError::Kind::Request, route.url,
          "the proxy refused the tunnel with status " + std::to_string(c.parser->status));
    c.received = 0;
  }

  if (route.tls) {
    auto context = shared.tls();
    if (!context) co_return make_error(HttpError::Kind::Builder, route.url, context.error());
    c.tls = std::make_unique<TlsStream>(c.socket, **context);
    SSL* ssl = c.tls->native_handle();
    ErrorCode not_address;
    (void)asio::ip::make_address(route.host, not_address);
    if (not_address) {
      SSL_set_tlsext_host_name(ssl, route.host.c_str());
      SSL_set1_host(ssl, route.host.c_str());
    } else {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), route.host.c_str());
    }
    auto [handshake_error] =
        co_await c.tls->async_handshake(asio::ssl::stream_base::client, kTuple);
    if (handshake_error) co_return fail(handshake_error);
  }
  co_return std::nullopt;
}

void write_head(Connection& c, const Route& route, const OutgoingRequest& request) {
  std::string& head = c.head;
  head.clear();
  head += request.method;
  head += ' ';
  head += route.target;
  head += " HTTP/1.1\r\nhost: "sv;
  head += route.host_field;
  head += "\r\n"sv;
  for (const auto& [name, value] : request.headers) {
    head += name;
    head += value.empty() ? ":"sv : ": "sv;
    head += value;
    head += "\r\n"sv;
  }
  if (!route.proxy_authorization.empty() && !route.tunnel) {
    head += "proxy-authorization: "sv;
    head += route.proxy_authorization;
    head += "\r\n"sv;
  }
  if (!request.body.empty() || (request.method != "GET" && request.method != "HEAD")) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, request.body.size()).ptr;
    head += "content-length: "sv;
    head.append(digits, end);
    head += "\r\n"sv;
  }
  head += "\r\n"sv;
}

// The reading end of one exchange.
class ConnectionStream final : public BodyStream {
 public:
  ConnectionStream(std::shared_ptr<WorkerPool> pool, std::shared_ptr<Connection> connection,
                   std::shared_ptr<const Route> route)
      : pool_(std::move(pool)),
        connection_(std::move(connection)),
        route_(std::move(route)),
        epoch_(connection_->epoch) {}

  ~ConnectionStream() override {
    // An unfinished exchange's connection is closed, not reused; all of it on the pool's thread.
    WorkerPool& pool = *pool_;
    auto release = [pool = std::move(pool_), connection = std::move(connection_),
                    epoch = epoch_]() mutable {
      if (connection->busy && connection->epoch == epoch) connection->abort();
      connection.reset();
      pool.reset();
    };
    if (pool.on_own_thread())
      release();
    else
      asio::post(pool.executor, std::move(release));
  }

  Task<std::expected<std::optional<std::string>, HttpError>> next() override {
    return read(false, std::numeric_limits<std::size_t>::max());
  }

  // Set by the read that took the body's end, on the caller's side of its completion.
  bool finished() const override { return finished_; }

  void cancel() override {
    auto stop = [connection = connection_, epoch = epoch_] {
      if (!connection->busy || connection->epoch != epoch) return;
      connection->cancelled = true;
      connection->abort();
    };
    if (pool_->on_own_thread())
      stop();
    else
      asio::post(pool_->executor, std::move(stop));
  }

  // The next bytes of the body, or (`whole`) all the rest of it up to `limit`; nullopt at the end
  // (never for `whole`). The pool's work runs on its executor: a task elsewhere (another context,
  // or a context run by several threads) hops there with the call and comes back with its result;
  // its cancellation reaches the call there too.
  Task<std::expected<std::optional<std::string>, HttpError>> read(bool whole, std::size_t limit) {
    const asio::any_io_executor caller = co_await asio::this_coro::executor;
    if (!pool_->serves(caller))
      co_return co_await asio::co_spawn(pool_->executor, read(whole, limit), asio::use_awaitable);
    if (failed_) co_return std::unexpected(*failed_);
    if (!mine()) co_return whole ? std::optional(std::string()) : std::nullopt;  // handed back
    Connection& c = *connection_;
    std::size_t read_size = c.pool->shared->read_size;
    if (whole) {
      const auto length = c.parser->content_length();
      if ((length && *length > limit) || c.body.size() > limit) co_return fail(too_large(limit));
      if (length) c.body.reserve(c.body.size() + static_cast<std::size_t>(*length));
      c.parser->limit = limit;
      // A short body of known length is read into room its size, not the largest read's.
      if (const auto left = c.parser->content_length_remaining())
        read_size = static_cast<std::size_t>(std::min<std::uint64_t>(*left + 1, read_size));
    }
    auto malformed = [&](const ErrorCode& ec) {
      if (c.parser->over_limit) return fail(too_large(c.parser->limit));
      c.abort();
      return fail(make_error(HttpError::Kind::Body, route_->url, ec.message()));
    };
    for (;;) {
      ErrorCode ec;
      if (!parse_buffered(c, ec)) co_return malformed(ec);
      if (c.parser->is_done() || (!whole && !c.body.empty())) break;
      if (c.expired || c.cancelled)
        co_return fail(failure(c, {}, HttpError::Kind::Body, route_->url));
      ErrorCode read_error;
      if (!whole) {
        // A streamed body is read straight into the chunk handed on, not copied there.
        const std::size_t carried = c.buffer.size();
        std::size_t n = 0;
        std::tie(read_error, n) = co_await read_some_into(c, c.body, stream_room(read_size));
        c.received += n;
        if (!parse_in_place(c, carried + n, ec)) co_return malformed(ec);
      } else {
        std::size_t n = 0;
        std::tie(read_error, n) = co_await read_some(c, read_size);
        took(c, n);
      }
      if (!read_error) continue;
      if (peer_gone(read_error) && !c.expired && !c.cancelled && c.parser->need_eof()) {
        c.parser->put_eof(ec);
        c.abort();  // a body that ends with its connection leaves nothing to reuse
        if (!ec) break;
      }
      c.abort();
      if (peer_gone(read_error))
        co_return fail(make_error(HttpError::Kind::Body, route_->url,
                                  "connection closed before the end of the body"));
      co_return fail(failure(c, read_error, HttpError::Kind::Body, route_->url));
    }
    std::string out = std::move(c.body);
    c.body.clear();
    // The reader may hold the chunk a while: the connection keeps no large room meanwhile.
    if (c.buffer.size() == 0) give_back_buffer(c);
    finished_ = c.parser->is_done();
    finish_if_done();
    if (!whole && out.empty()) co_return std::nullopt;
    co_return std::optional(std::move(out));
  }

 private:
  bool mine() const { return connection_->busy && connection_->epoch == epoch_; }

  // How much a streamed read asks for: at most the rest of the body, or of its current chunk and
  // what may end the body after it, so that the chunk holds no idle room.
  std::size_t stream_room(std::size_t read_size) const {
    constexpr std::size_t kLastChunk = 7;  // "\r\n0\r\n\r\n"
    const ReplyParser& parser = *connection_->parser;
    std::uint64_t left = read_size;
    if (const auto length = parser.content_length_remaining())
      left = *length;
    else if (parser.chunked() && parser.chunk_left > 0)
      left = parser.chunk_left + kLastChunk;
    return static_cast<std::size_t>(std::min<std::uint64_t>(left, read_size));
  }

  // Every later read gives the same failure.
  std::unexpected<HttpError> fail(HttpError error) {
    failed_ = std::move(error);
    return std::unexpected(*failed_);
  }

  HttpError too_large(std::size_t limit) {
    connection_->abort();
    HttpError error = make_error(HttpError::Kind::TooLarge, route_->url, "");
    error.limit = limit;
    return error;
  }

  void finish_if_done() {
    Connection& c = *connection_;
    if (!c.parser->is_done()) return;
    if (c.reusable()) {
      pool_->release(connection_);
      return;
    }
    c.abort();
    c.deadline.cancel();
    c.deadline_armed = false;
  }

  std::shared_ptr<WorkerPool> pool_;
  const std::shared_ptr<Connection> connection_;  // never reset before the destructor
  std::shared_ptr<const Route> route_;
  const unsigned epoch_;  // the connection's exchange this stream reads
  std::optional<HttpError> failed_;
  bool finished_ = false;
};

// The io_context behind the executors the project uses: a context's own or a strand over it.
asio::io_context* io_context_of(const asio::any_io_executor& executor) {
  if (auto* e = executor.target<ContextExecutor>()) return &e->context();
  if (auto* e = executor.target<asio::strand<ContextExecutor>>())
    return &e->get_inner_executor().context();
  if (auto* e = executor.target<asio::strand<asio::any_io_executor>>()) {
    const asio::any_io_executor inner = e->get_inner_executor();
    if (auto* context = inner.target<ContextExecutor>()) return &context->context();
  }
  return nullptr;
}

}  // namespace

struct HttpClient::Impl {
  std::shared_ptr<Shared> shared;
  // Worker's pools in the order they were made, read without a lock: a slot, once filled, never
  // changes until the client goes.
  std::array<std::atomic<WorkerPool*>, 256> slots{};
  std::mutex mutex;                                // held while a pool is made
  std::vector<std::shared_ptr<WorkerPool>> pools;  // owns them; guarded by mutex

  ~Impl() {
    // A pool ends on its own thread (or with its context stopped): its sockets and timers belong
    // to that context.
    for (auto& pool : pools) {
      auto* io = io_context_of(pool->executor);
      if (pool->on_own_thread() || (io && io->stopped())) {
        pool.reset();
      } else {
        auto executor = pool->executor;
        asio::post(executor, [pool = std::move(pool)] {});
      }
    }
  }

  // The calling task's worker's pool, made on first use.
  std::shared_ptr<WorkerPool> pool_for(const asio::any_io_executor& caller) {
    asio::execution_context* context = &asio::query(caller, asio::execution::context);
    for (auto& slot : slots) {
      WorkerPool* pool = slot.load(std::memory_order_acquire);
      if (!pool) break;
      if (pool->context == context) return pool->shared_from_this();
    }
    std::lock_guard lock(mutex);
    for (auto& pool : pools)
      if (pool->context == context) return pool;
    asio::any_io_executor where = asio::make_strand(caller);
    bool alone = false;
    if (auto* io = io_context_of(caller)) {
      alone = Runtime::runs_on_one_thread(*io);
      where = alone ? asio::any_io_executor(io->get_executor())
                    : asio::any_io_executor(asio::make_strand(io->get_executor()));
    }
    auto made = std::make_shared<WorkerPool>(shared, *context, std::move(where), alone);
    pools.push_back(made);
    if (pools.size() <= slots.size())
      slots[pools.size() - 1].store(made.get(), std::memory_order_release);
    return made;
  }

  // Where a call goes and until when.
  struct Plan {
    std::shared_ptr<const Route> route;
    Clock::time_point until = Clock::time_point::max();
  };

  // On the pool's thread: sends the request and waits for the reply head.
  static Task<std::expected<OutgoingResponse, HttpError>> run(std::shared_ptr<Impl> self,
                                                              OutgoingRequest request,
                                                              Clock::time_point started) {
    const asio::any_io_executor caller = co_await asio::this_coro::executor;
    std::shared_ptr<WorkerPool> pool = self->pool_for(caller);
    if (!pool->serves(caller)) {
      // Made apart from the co_await: its arguments would stay in this frame otherwise.
      auto hopping = hop(std::move(pool), std::move(self), std::move(request), started);
      co_return co_await std::move(hopping);
    }
    Plan planned;
    if (auto failed = plan(*pool, request.url, started, planned))
      co_return std::unexpected(std::move(*failed));
    // The attempts run in a coroutine of their own, on this frame's request and plan.
    auto attempts = attempt(pool, planned, request);
    co_return co_await std::move(attempts);
  }

  // What does not wait is done by plain functions, and the attempts apart from the rest: each of
  // the client's coroutine frames stays small enough for the thread to reuse it from call to call.

  // Sends the request, retrying once on a fresh connection when a kept-alive one turns out closed
  // before any reply byte, and waits for the reply head. The arguments live in the caller's frame.
  static Task<std::expected<OutgoingResponse, HttpError>> attempt(
      const std::shared_ptr<WorkerPool>& pool, const Plan& planned, OutgoingRequest& request) {
    const std::shared_ptr<const Route>& route = planned.route;
    const Clock::time_point until = planned.until;
    for (int attempt = 0;; ++attempt) {
      auto connection = pool->take_idle(*route->origin);
      const bool reused = connection != nullptr;
      if (!connection)
        connection = std::make_shared<Connection>(*pool, *route->origin, pool->executor);
      Connection& c = *connection;
      c.begin(until);
      if (!reused) {
        if (auto failed = co_await open(c, *route, *pool->shared)) {
          c.abort();
          co_return std::unexpected(std::move(*failed));
        }
      }
      // A kept-alive connection its peer closed fails at once with nothing received: the request
      // provably went unread, so it goes again on a fresh connection.
      const auto retry = [&](const ErrorCode& ec) {
        return reused && attempt == 0 && c.received == 0 && peer_gone(ec) && !c.expired;
      };
      write_head(c, *route, request);
      auto [written, n] = co_await write_all(c, request.body);
      if (written) {
        c.abort();
        if (retry(written)) continue;
        co_return std::unexpected(failure(c, written, HttpError::Kind::Request, route->url));
      }
      // The reply body goes into a kept buffer: for the usual small reply that is all it needs.
      if (c.body.capacity() <= std::string().capacity()) c.body = take_body_buffer();
      if (const auto bad = co_await read_head(c, request.method == "HEAD")) {
        c.abort();
        if (retry(*bad)) continue;
        co_return std::unexpected(failure(c, *bad, HttpError::Kind::Request, route->url));
      }
      // The request went out whole and is not sent again.
      keep_request(std::move(request));
      co_return reply(pool, std::move(connection), route);
    }
  }

  // Runs the call on the pool's thread and comes back with its result.
  static Task<std::expected<OutgoingResponse, HttpError>> hop(std::shared_ptr<WorkerPool> pool,
                                                              std::shared_ptr<Impl> self,
                                                              OutgoingRequest request,
                                                              Clock::time_point started) {
    co_return co_await asio::co_spawn(
        pool->executor, run(std::move(self), std::move(request), started), asio::use_awaitable);
  }

  // The route and the time limit of a call to `url` into `out`, or why there is none.
  static std::optional<HttpError> plan(WorkerPool& pool, const std::string& url,
                                       Clock::time_point started, Plan& out) {
    auto routed = pool.route_for(url);
    if (!routed) return std::move(routed.error());
    out.route = std::move(*routed);
    const OutgoingOptions& options = pool.shared->options;
    if (options.timeout) {
      if (*options.timeout <= std::chrono::nanoseconds::zero())
        return make_error(HttpError::Kind::Timeout, url, kTimedOut);
      // A limit beyond the clock's range is no limit.
      if (*options.timeout < Clock::time_point::max() - started)
        out.until = started + std::chrono::ceil<Clock::duration>(*options.timeout);
    }
    return std::nullopt;
  }

  static OutgoingResponse reply(const std::shared_ptr<WorkerPool>& pool,
                                std::shared_ptr<Connection> connection,
                                const std::shared_ptr<const Route>& route) {
    OutgoingResponse response;
    response.status = connection->parser->status;
    response.headers = std::move(connection->headers);
    response.body = std::make_unique<ConnectionStream>(pool, std::move(connection), route);
    return response;
  }
};

namespace {

// Any other body stream, read chunk by chunk.
Task<std::expected<std::string, HttpError>> read_stream(BodyStream& body, std::size_t limit) {
  std::string whole;
  for (;;) {
    auto chunk = co_await body.next();
    if (!chunk) co_return std::unexpected(chunk.error());
    if (!*chunk) co_return whole;
    if ((*chunk)->size() > limit - whole.size()) {
      body.cancel();
      HttpError error = make_error(HttpError::Kind::TooLarge, "", "");
      error.limit = limit;
      co_return std::unexpected(std::move(error));
    }
    whole += **chunk;
  }
}

}  // namespace

Task<std::expected<std::string, HttpError>> OutgoingResponse::read_all(std::size_t limit) {
  auto* stream = dynamic_cast<ConnectionStream*>(body.get());
  if (!stream) co_return co_await read_stream(*body, limit);
  auto whole = co_await stream->read(true, limit);
  if (!whole) co_return std::unexpected(std::move(whole.error()));
  co_return std::move(**whole);
}

std::expected<HttpClient, HttpError> HttpClient::create(OutgoingOptions options) {
  auto shared = std::make_shared<Shared>();
  shared->options = std::move(options);
  shared->read_size = std::clamp<std::size_t>(shared->options.stream_buffer_limit, 1, kMaxReadSize);
  auto impl = std::make_shared<Impl>();
  impl->shared = std::move(shared);
  return HttpClient(std::move(impl));
}

Task<std::expected<OutgoingResponse, HttpError>> HttpClient::send(OutgoingRequest request) const {
  return Impl::run(impl_, std::move(request), Clock::now());
}

const OutgoingOptions& HttpClient::options() const { return impl_->shared->options; }

}  // namespace tarnwick::net
