#include "server/http1_connection.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/optional.hpp>
#include <charconv>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/body_buffers.h"
#include "net/deferred_starts.h"
#include "server/handler_call.h"
#include "server/http_date.h"
#include "server/request_target.h"
#include "server/watchdog.h"
#include "text/ascii.h"

namespace tarnwick::server {
namespace {

namespace asio = net::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using namespace std::string_view_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kReadChunk = 64 * 1024;
// A chunk-size line, extensions included: longer ones are refused before their end arrives.
constexpr std::size_t kChunkLineLimit = 4 * 1024;
// What a closing connection still reads from the client, at most, before it closes.
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr std::size_t kLingerBytes = 8 * 1024 * 1024;
// Stand-in for DEL while the header block is parsed: the parser refuses DEL in field values,
// yet such a value must reach the handler byte for byte. Any obs-text byte is accepted.
constexpr char kDelStandIn = '\x80';

// Collects one request straight into our own types; the body only when asked for. The request
// line and the fields go into `out`, whose strings are the connection's from request to request:
// assigned, not made anew, they keep their capacity.
class RequestParser final : public http::basic_parser<true> {
 public:
  explicit RequestParser(net::Request& request) : out(request) {}
  net::Request& out;
  int version = 11;
  std::string body;
  std::size_t max_body = 0;
  // Where the bytes handed to put() start, and the offsets of DEL bytes replaced there.
  const char* input_base = nullptr;
  const std::vector<std::size_t>* del_offsets = nullptr;
  // Where a chunked body stands: a chunk-size line comes next (the first one without the CRLF
  // that ends a chunk's data).
  bool chunk_line_next = false;
  bool first_chunk = true;

 private:
  std::size_t fields = 0;

  void on_request_impl(http::verb, beast::string_view method_text, beast::string_view target_text,
                       int version_number, beast::error_code&) override {
    out.method.assign(method_text.data(), method_text.size());
    out.target.assign(target_text.data(), target_text.size());
    version = version_number;
  }
  void on_response_impl(int, beast::string_view, int, beast::error_code&) override {}
  void on_field_impl(http::field, beast::string_view name, beast::string_view value,
                     beast::error_code&) override {
    if (fields == out.headers.size()) {
      if (fields == 0) out.headers.reserve(16);  // one allocation for a usual request head
      out.headers.emplace_back();
    }
    auto& [lower, raw] = out.headers[fields++];
    lower.assign(name.data(), name.size());
    for (char& c : lower) c = text::ascii_lower(c);
    raw.assign(value.data(), value.size());
    if (del_offsets != nullptr && !del_offsets->empty() && input_base != nullptr &&
        value.data() >= input_base) {
      const auto start = static_cast<std::size_t>(value.data() - input_base);
      for (std::size_t offset : *del_offsets)
        if (offset >= start && offset < start + raw.size()) raw[offset - start] = '\x7f';
    }
  }
  void on_header_impl(beast::error_code&) override {
    out.headers.resize(fields);  // those of an earlier request past this one's
    chunk_line_next = chunked();
  }
  void on_body_init_impl(boost::optional<std::uint64_t> const& length,
                         beast::error_code&) override {
    // The room of a body the thread read and parsed before, when the last one was moved out.
    if (body.empty() && body.capacity() <= std::string().capacity()) body = net::take_body_buffer();
    if (length) body.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*length, max_body)));
  }
  std::size_t on_body_impl(beast::string_view data, beast::error_code& ec) override {
    return append(data, ec);
  }
  void on_chunk_header_impl(std::uint64_t size, beast::string_view,
                            beast::error_code& ec) override {
    chunk_line_next = false;
    first_chunk = false;
    if (size > max_body - body.size()) ec = http::error::body_limit;
  }
  std::size_t on_chunk_body_impl(std::uint64_t remain, beast::string_view data,
                                 beast::error_code& ec) override {
    const std::size_t n = append(data, ec);
    if (!ec && n == remain) chunk_line_next = true;
    return n;
  }
  void on_finish_impl(beast::error_code&) override {}

  std::size_t append(beast::string_view data, beast::error_code& ec) {
    if (data.size() > max_body - body.size()) {
      ec = http::error::body_limit;
      return 0;
    }
    body.append(data.data(), data.size());
    return data.size();
  }
};

// Watches the client's side of the socket while a handler runs or a streamed reply is relayed:
// a client that closes or resets calls `on_gone` within moments, instead of when the reply is
// written. The peek starts at the thread's next tick (`DeferredStarts`): most handlers are done
// before it, and their watch costs nothing. The watch only peeks, so bytes the client sends
// meanwhile (a pipelined request) stay in the socket for the next request; on such bytes it just
// stops. One per connection, started and stopped for each request: its state and the slot's
// memory are made once.
class ClientWatch final : net::Deferrable {
 public:
  explicit ClientWatch(asio::ip::tcp::socket& socket)
      : state_(std::make_shared<State>(socket)),
        starts_(net::DeferredStarts::of(socket.get_executor())) {}
  ~ClientWatch() { stop(); }

  void start(std::function<void()> on_gone) {
    stop();
    state_->on_gone = std::move(on_gone);
    net::DeferredStarts::defer(starts_, *this);
  }

  // After stop() `on_gone` is not called, also not by a wait that had already completed.
  void stop() {
    if (!state_->on_gone) return;
    state_->on_gone = nullptr;
    if (net::DeferredStarts::cancel(starts_, *this)) return;  // the peek never started
    ++state_->round;
    state_->stop.emit(asio::cancellation_type::terminal);
  }

 private:
  void start_now() override { arm(state_, state_->round); }

  // Outlives the watch until the last wait's handler has run; `socket` is used only while the
  // watch (and so the connection) is alive. `round` tells a wait of an earlier start from the
  // current one.
  struct State {
    explicit State(asio::ip::tcp::socket& s) : socket(s) {}
    asio::ip::tcp::socket& socket;
    std::function<void()> on_gone;
    asio::cancellation_signal stop;
    std::uint64_t round = 0;
    char byte = 0;
  };

  // A peeking receive, not a readiness wait: a wait re-registers the socket with epoll each time,
  // while a receive on a socket just drained is queued without a system call.
  static void arm(const std::shared_ptr<State>& state, std::uint64_t round) {
    state->socket.async_receive(
        asio::buffer(&state->byte, 1), asio::socket_base::message_peek,
        asio::bind_cancellation_slot(
            state->stop.slot(), [state, round](beast::error_code ec, std::size_t) {
              if (round != state->round || !state->on_gone || ec == asio::error::operation_aborted)
                return;
              if (!ec) return;                           // bytes of a next request
              std::exchange(state->on_gone, nullptr)();  // end of stream or an error: gone
            }));
  }

  std::shared_ptr<State> state_;
  net::DeferredStarts* starts_;  // null: the peek starts at once
};

class Http1Connection;

class Http1Request final : public net::Request {
 public:
  explicit Http1Request(Http1Connection& connection) : connection_(connection) {}
  // Hands on the connection's coroutine: no frame of its own.
  net::Task<std::expected<std::string, net::BodyError>> read_body(std::size_t limit) override;

 private:
  Http1Connection& connection_;
};

enum class BodyState { Unread, Read, Failed };

class Http1Connection {
 public:
  Http1Connection(beast::tcp_stream stream, beast::flat_buffer buffer,
                  std::shared_ptr<net::Handler> handler, ConnectionLimits limits)
      : stream_(std::move(stream)),
        buffer_(std::move(buffer)),
        handler_(std::move(handler)),
        limits_(limits),
        client_watch_(stream_.socket()),
        // A passed deadline closes the socket, which ends whatever operation waits on it; a body
        // read only has its read cancelled, so that the handler can still answer.
        watchdog_(Watchdog::start(stream_.get_executor(), [this] {
          beast::error_code ignored;
          if (reading_body_)
            socket().cancel(ignored);
          else
            socket().close(ignored);
        })) {}

  ~Http1Connection() { watchdog_->stop(); }

  // Cancelling this slot's signal cancels whatever the coroutine bound to it waits on.
  asio::cancellation_slot cancel_slot() { return cancel_.slot(); }

  // Runs in a coroutine bound to `cancel_slot()`: the handlers run in it, so that the client
  // leaving cancels each handler's waits without a child coroutine per request.
  net::Task<void> run() {
    for (;;) {
      const beast::error_code ec = co_await read_header();
      watchdog_->disarm();  // the handler may take its time; only reads and writes are bounded
      if (ec) {
        co_await reject(ec);
        break;
      }
      net::Request& request = request_;
      request.path.assign(target_path(request.target));
      keep_alive_ = parser_->keep_alive();
      const auto expect = net::find_header(request.headers, "expect");
      expect_continue_ =
          parser_->version >= 11 && expect && text::ascii_iequals(*expect, "100-continue");
      continue_sent_ = false;
      body_state_ = parser_->is_done() ? BodyState::Read : BodyState::Unread;

      handler_running_ = true;
      // An unread body's own read sees the client leave; a watch started first would take the
      // end of a body cut short for the client leaving.
      if (body_state_ != BodyState::Unread) watch_client();
      std::optional<net::Response> response = co_await run_handler(*handler_, request);
      client_watch_.stop();
      handler_running_ = false;
      if (!response || client_gone_) {
        // The client left: nobody to answer. A cancelled coroutine could not wait any more.
        co_await asio::this_coro::reset_cancellation_state();
        break;
      }
      if (body_state_ == BodyState::Unread) co_await settle_body();
      const bool head = request.method == "HEAD";
      if (!co_await write_response(*response, head)) break;
      if (!keep_alive_) break;
    }
    co_await linger_close();
  }

  net::Task<std::expected<std::string, net::BodyError>> read_body(std::size_t limit) {
    if (body_state_ == BodyState::Failed) co_return std::unexpected(net::BodyError::Transport);
    if (body_state_ == BodyState::Read) co_return std::move(parser_->body);
    if (const auto length = parser_->content_length(); length && *length > limit) {
      // Announced too large: refuse without reading, and close afterwards since the rest of the
      // body would have to be read to find the next request.
      body_state_ = BodyState::Failed;
      keep_alive_ = false;
      co_return std::unexpected(net::BodyError::TooLarge);
    }
    client_watch_.stop();  // the body read itself sees the client leave
    // A body that came with its head, as most do, is taken without a coroutine of its own.
    beast::error_code ec;
    const bool continue_owed = expect_continue_ && !continue_sent_;
    if (!continue_owed) {
      parser_->max_body = limit;
      framing_scanned_ = 0;
      ec = take_buffered();
    }
    if (continue_owed || (!ec && !parser_->is_done())) ec = co_await read_rest(limit);
    watchdog_->disarm();
    if (handler_running_ && !client_gone_) watch_client();
    if (ec) {
      body_state_ = BodyState::Failed;
      keep_alive_ = false;
      co_return std::unexpected(ec == http::error::body_limit ? net::BodyError::TooLarge
                                                              : net::BodyError::Transport);
    }
    body_state_ = BodyState::Read;
    co_return std::move(parser_->body);
  }

 private:
  // While the handler runs, a client that closes its side cancels the request.
  void watch_client() {
    client_watch_.start([this] {
      client_gone_ = true;
      cancel_.emit(asio::cancellation_type::terminal);
    });
  }

  // Ends our side first and reads what the client still sends for a while: closing with unread
  // bytes would reset the connection and could destroy a reply the client has not read yet
  // (a 413 sent while the client is still sending its body).
  net::Task<void> linger_close() {
    beast::error_code ignored;
    socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
    const auto deadline = Clock::now() + kLingerTime;
    std::size_t discarded = 0;
    while (discarded < kLingerBytes) {
      watchdog_->arm(deadline);
      buffer_.clear();
      auto [ec, n] = co_await socket().async_read_some(buffer_.prepare(kReadChunk), kTuple);
      if (ec) break;
      discarded += n;
    }
    watchdog_->stop();
    socket().close(ignored);
  }

  // Reads one request head into a fresh parser. Until the first byte the idle limit applies,
  // from it the header limit. The head, its blank line included, is at most `header_limit`
  // bytes, and no more than that plus one read is ever buffered for it.
  net::Task<beast::error_code> read_header() {
    parser_.emplace(request_);
    parser_->header_limit(static_cast<std::uint32_t>(limits_.header_limit));
    parser_->body_limit(boost::none);  // we check the limit ourselves when the body is asked for
    parser_->eager(false);
    parser_->del_offsets = &del_offsets_;
    del_offsets_.clear();
    scanned_ = 0;
    line_end_ = std::string_view::npos;
    std::optional<Clock::time_point> header_deadline;
    for (;;) {
      if (buffer_.size() > 0) {
        const std::size_t head = scan_head();
        if (head > limits_.header_limit || (head == 0 && buffer_.size() >= limits_.header_limit))
          co_return http::error::header_limit;
        if (head > 0) {
          parser_->input_base = static_cast<const char*>(buffer_.data().data());
          beast::error_code ec;
          const std::size_t used = parser_->put(asio::buffer(buffer_.data().data(), head), ec);
          buffer_.consume(used);
          del_offsets_.clear();
          parser_->input_base = nullptr;
          if (!ec && !parser_->is_header_done()) ec = http::error::bad_line_ending;
          co_return ec == http::error::need_more ? http::error::bad_line_ending : ec;
        }
        // Taken only for a head that needs another read: most come whole in one.
        if (!header_deadline) header_deadline = Clock::now() + limits_.header_timeout;
      }
      if (header_deadline)
        watchdog_->arm(*header_deadline);
      else
        watchdog_->arm_after(limits_.idle_timeout);
      auto [ec, n] = co_await socket().async_read_some(buffer_.prepare(kReadChunk), kTuple);
      buffer_.commit(n);
      if (ec) {
        if (ec == asio::error::eof && buffer_.size() == 0 && !header_deadline)
          co_return http::error::end_of_stream;
        co_return ec;
      }
    }
  }

  // The head's length up to and with its blank line once it is all there, else 0. Looks only
  // at bytes not seen before, and on the way replaces DEL bytes in the header fields (not in the
  // request line) by a byte the parser accepts, remembering where they were.
  std::size_t scan_head() {
    auto* data = static_cast<char*>(buffer_.data().data());
    const std::string_view text(data, buffer_.size());
    if (line_end_ == std::string_view::npos)
      line_end_ = text.find("\r\n", scanned_ > 0 ? scanned_ - 1 : 0);
    const std::size_t found = text.find("\r\n\r\n", scanned_ > 3 ? scanned_ - 3 : 0);
    const std::size_t end = found == std::string_view::npos ? text.size() : found;
    if (line_end_ != std::string_view::npos) {
      char* at = data + std::max(scanned_, line_end_);
      char* const stop = data + end;
      while (at < stop) {
        at = static_cast<char*>(std::memchr(at, '\x7f', static_cast<std::size_t>(stop - at)));
        if (at == nullptr) break;
        *at = kDelStandIn;
        del_offsets_.push_back(static_cast<std::size_t>(at - data));
        ++at;
      }
    }
    scanned_ = end;
    return found == std::string_view::npos ? 0 : found + 4;
  }

  // Refuses at once what the parser would wait on without bound: a chunk-size line longer than
  // its limit or ended by a bare LF, trailers beyond the header limit.
  beast::error_code check_framing() {
    if (!parser_->chunk_line_next) return {};
    const std::string_view text(static_cast<const char*>(buffer_.data().data()), buffer_.size());
    std::size_t start = 0;
    if (!parser_->first_chunk) {
      if (text[0] != '\r' || (text.size() > 1 && text[1] != '\n')) return http::error::bad_chunk;
      if (text.size() < 2) return {};
      start = 2;
    }
    const std::size_t lf = text.find('\n', start);
    const std::size_t line_end = lf == std::string_view::npos ? text.size() : lf;
    if (line_end - start > kChunkLineLimit) return http::error::bad_chunk;
    if (lf == std::string_view::npos) return {};
    if (lf == start || text.substr(start, lf - start).find('\r') != lf - 1 - start)
      return http::error::bad_chunk;
    const std::string_view line = text.substr(start, lf - 1 - start);
    const std::string_view size = line.substr(0, line.find_first_not_of("0123456789abcdefABCDEF"));
    if (size.empty() || size.find_first_not_of('0') != std::string_view::npos) return {};
    // The last chunk: its trailers, up to their blank line, count as a head does.
    const std::string_view trailers = text.substr(lf + 1);
    if (trailers.starts_with("\r\n")) return {};
    const std::size_t found =
        trailers.find("\r\n\r\n", framing_scanned_ > 3 ? framing_scanned_ - 3 : 0);
    framing_scanned_ = found == std::string_view::npos ? trailers.size() : found;
    const std::size_t length = found == std::string_view::npos ? trailers.size() : found + 4;
    if (length > limits_.header_limit) return http::error::header_limit;
    return {};
  }

  // Hands the buffered bytes of the current body to the parser, until it is done or needs more.
  beast::error_code take_buffered() {
    while (buffer_.size() > 0 && !parser_->is_done()) {
      if (const beast::error_code bad = check_framing()) return bad;
      beast::error_code ec;
      const std::size_t used = parser_->put(buffer_.data(), ec);
      buffer_.consume(used);
      if (used > 0) framing_scanned_ = 0;
      if (ec && ec != http::error::need_more) return ec;
      if (ec || used == 0) break;
    }
    return {};
  }

  // Reads the rest of the current body into the parser, at most `limit` bytes. The body time
  // limit bounds each silence, not the whole read.
  net::Task<beast::error_code> read_rest(std::size_t limit) {
    parser_->max_body = limit;
    if (expect_continue_ && !continue_sent_) {
      continue_sent_ = true;
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      watchdog_->arm_after(limits_.write_timeout);
      auto [ec, n] = co_await asio::async_write(socket(), asio::buffer(kContinue), kTuple);
      if (ec) co_return ec;
    }
    framing_scanned_ = 0;
    for (;;) {
      if (const beast::error_code ec = take_buffered()) co_return ec;
      if (parser_->is_done()) break;
      watchdog_->arm_after(limits_.body_timeout);
      reading_body_ = true;
      auto [ec, n] = co_await socket().async_read_some(buffer_.prepare(kReadChunk), kTuple);
      reading_body_ = false;
      buffer_.commit(n);
      if (ec == asio::error::eof) {
        beast::error_code finish;
        parser_->put_eof(finish);
        if (finish) co_return finish;
        continue;
      }
      if (ec) co_return ec;
    }
    co_return beast::error_code{};
  }

  // A body the handler left unread must be read past before the next request on the
  // connection; a client waiting for "100 Continue" never sends it, so close instead.
  net::Task<void> settle_body() {
    if (expect_continue_ && !continue_sent_) {
      keep_alive_ = false;
      co_return;
    }
    if (const auto length = parser_->content_length();
        length && *length > limits_.max_buffered_body) {
      keep_alive_ = false;
      co_return;
    }
    if (co_await read_rest(limits_.max_buffered_body)) keep_alive_ = false;
    parser_->body.clear();
    parser_->body.shrink_to_fit();
  }

  // Answers a request that could not be parsed; time-outs and socket errors just close.
  net::Task<void> reject(beast::error_code ec) {
    if (ec.category() != beast::error_code(http::error::header_limit).category() ||
        ec == http::error::end_of_stream)
      co_return;
    head_ = ec == http::error::header_limit ? "HTTP/1.1 431 Request Header Fields Too Large\r\n"
                                            : "HTTP/1.1 400 Bad Request\r\n";
    head_ += "content-length: 0\r\nconnection: close\r\ndate: "sv;
    head_ += http_date_now();
    head_ += "\r\n\r\n"sv;
    watchdog_->arm_after(limits_.write_timeout);
    co_await asio::async_write(socket(), asio::buffer(head_), kTuple);
  }

  void append_head(std::string& out, const net::Response& response) const {
    out += "HTTP/1.1 "sv;
    out += std::to_string(response.status);
    out += ' ';
    const auto reason = http::obsolete_reason(http::int_to_status(response.status));
    if (reason != "<unknown-status>") out.append(reason.data(), reason.size());
    out += "\r\n"sv;
    for (const auto& [name, value] : response.headers) {
      if (!net::is_writable_field(name, value)) continue;  // it would split the head
      out += name;
      out += ": "sv;
      out += value;
      out += "\r\n"sv;
    }
  }

  void append_tail(std::string& out) const {
    if (!keep_alive_) out += "connection: close\r\n"sv;
    out += "date: "sv;
    out += http_date_now();
    out += "\r\n\r\n"sv;
  }

  // Writes the reply; false when the connection must not be used again.
  net::Task<bool> write_response(net::Response& response, bool head) {
    const bool no_body = head || response.status == 204 || response.status == 304 ||
                         (response.status >= 100 && response.status < 200);
    std::string& out = head_;
    out.clear();
    append_head(out, response);
    if (auto* whole = std::get_if<std::string>(&response.body)) {
      if (response.status != 204 && response.status != 304 && response.status >= 200) {
        out += "content-length: "sv;
        out += std::to_string(whole->size());
        out += "\r\n"sv;
      }
      append_tail(out);
      watchdog_->arm_after(limits_.write_timeout);
      const std::array<asio::const_buffer, 2> buffers{
          asio::buffer(out), no_body ? asio::const_buffer() : asio::buffer(*whole)};
      auto [ec, n] = co_await asio::async_write(socket(), buffers, kTuple);
      co_return !ec;
    }

    auto& body = std::get<std::unique_ptr<net::BodyStream>>(response.body);
    if (no_body || !body) {
      append_tail(out);
      body.reset();
      watchdog_->arm_after(limits_.write_timeout);
      auto [ec, n] = co_await asio::async_write(socket(), asio::buffer(out), kTuple);
      co_return !ec;
    }
    // An HTTP/1.0 client cannot take chunks: the end of the body is the end of the connection.
    const bool chunked = parser_->version >= 11;
    if (!chunked) keep_alive_ = false;
    if (chunked) out += "transfer-encoding: chunked\r\n"sv;
    append_tail(out);
    watchdog_->arm_after(limits_.write_timeout);
    if (auto [ec, n] = co_await asio::async_write(socket(), asio::buffer(out), kTuple); ec)
      co_return false;
    // One chunk in flight at a time: the next is pulled only once the last is written.
    char size_line[24];
    struct StopWatch {
      ClientWatch& watch;
      ~StopWatch() { watch.stop(); }
    } stop_watch{client_watch_};
    client_watch_.start([relay = body.get()] { relay->cancel(); });
    bool ended = false;  // the body's end went out with its last chunk
    while (!ended) {
      watchdog_->disarm();
      auto next = co_await body->next();
      if (!next) co_return false;  // aborted: closing without the last chunk tells the client
      if (!*next) break;
      std::string& chunk = **next;
      if (chunk.empty()) continue;  // a zero-size chunk would end the body early
      // The body's last chunk and its end go out in one write.
      ended = body->finished();
      std::array<asio::const_buffer, 3> buffers{};
      if (chunked) {
        auto [end, err] =
            std::to_chars(size_line, size_line + sizeof size_line - 2, chunk.size(), 16);
        *end++ = '\r';
        *end++ = '\n';
        static constexpr std::string_view kTail = "\r\n", kLastTail = "\r\n0\r\n\r\n";
        buffers = {asio::buffer(size_line, static_cast<std::size_t>(end - size_line)),
                   asio::buffer(chunk), asio::buffer(ended ? kLastTail : kTail)};
      } else {
        buffers = {asio::buffer(chunk), asio::const_buffer(), asio::const_buffer()};
      }
      watchdog_->arm_after(limits_.write_timeout);
      auto [ec, n] = co_await asio::async_write(socket(), buffers, kTuple);
      // The client went away: dropping the stream cancels the remote transfer.
      if (ec) co_return false;
      net::give_body_buffer(std::move(chunk));  // room for a later read
    }
    client_watch_.stop();
    body.reset();
    if (!chunked)
      co_return false;  // without chunks the end of the body is the end of the connection
    if (ended) co_return true;
    static constexpr std::string_view kLast = "0\r\n\r\n";
    watchdog_->arm_after(limits_.write_timeout);
    auto [ec, n] = co_await asio::async_write(socket(), asio::buffer(kLast), kTuple);
    co_return !ec;
  }

  asio::ip::tcp::socket& socket() { return stream_.socket(); }

  beast::tcp_stream stream_;   // its own timer is not used: the watchdog is cheaper per write
  beast::flat_buffer buffer_;  // kept from request to request, like `head_`
  std::string head_;
  std::shared_ptr<net::Handler> handler_;
  const ConnectionLimits limits_;
  ClientWatch client_watch_;  // before the socket goes: stopping it cancels on the socket
  asio::cancellation_signal cancel_;
  std::shared_ptr<Watchdog> watchdog_;
  bool reading_body_ = false;
  Http1Request request_{*this};  // one per connection, filled anew for each request

  // Per request.
  std::optional<RequestParser> parser_;
  std::vector<std::size_t> del_offsets_;
  std::size_t scanned_ = 0;
  std::size_t line_end_ = std::string_view::npos;
  std::size_t framing_scanned_ = 0;
  bool keep_alive_ = true;
  bool expect_continue_ = false;
  bool continue_sent_ = false;
  BodyState body_state_ = BodyState::Unread;
  bool handler_running_ = false;
  bool client_gone_ = false;
};

net::Task<std::expected<std::string, net::BodyError>> Http1Request::read_body(std::size_t limit) {
  return connection_.read_body(limit);
}

}  // namespace

net::Task<void> serve_http1(beast::tcp_stream stream, beast::flat_buffer buffer,
                            std::shared_ptr<net::Handler> handler, ConnectionLimits limits) {
  const auto executor = stream.get_executor();
  Http1Connection connection(std::move(stream), std::move(buffer), std::move(handler), limits);
  co_await asio::co_spawn(
      executor, connection.run(),
      asio::bind_cancellation_slot(connection.cancel_slot(), asio::use_awaitable));
}

}  // namespace tarnwick::server
