#include "server/http2_connection.h"

#include <malloc.h>
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <deque>
#include <new>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "log/log.h"
#include "net/body_buffers.h"
#include "server/handler_call.h"
#include "server/http_date.h"
#include "server/request_target.h"
#include "server/signal.h"
#include "server/watchdog.h"

namespace tarnwick::server {
namespace {

namespace asio = net::asio;
namespace beast = boost::beast;
using Clock = std::chrono::steady_clock;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kTarget = "tarnwick::server";
constexpr std::size_t kReadChunk = 64 * 1024;
// Output gathered from the session before one socket write.
constexpr std::size_t kWriteBatch = 64 * 1024;
// The connection-level receive window; streams get `initial_window_size` each.
constexpr std::int32_t kConnectionWindow = 1 << 20;
// How long, and how many bytes, a stream still takes of a request body after its reply ended.
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr std::size_t kLingerBytes = 8 * 1024 * 1024;
// Reads at most that ready streams wait for while the socket holds more bytes.
constexpr int kHoldBackReads = 4;
// Streamed bytes a connection holds at most before its streams pull more: the rest waits at the
// remote service, not here, while the client is slower than the remotes.
constexpr std::size_t kHeldLimit = 128 * 1024;
// About what one pull of a relayed body brings: the outgoing client's largest streamed read.
constexpr std::size_t kPullRoom = 32 * 1024;

struct SessionDeleter {
  void operator()(nghttp2_session* session) const { nghttp2_session_del(session); }
};
struct CallbacksDeleter {
  void operator()(nghttp2_session_callbacks* callbacks) const {
    nghttp2_session_callbacks_del(callbacks);
  }
};
struct OptionDeleter {
  void operator()(nghttp2_option* option) const { nghttp2_option_del(option); }
};

class Http2Connection;

struct Http2Stream;

class Http2Request final : public net::Request {
 public:
  explicit Http2Request(Http2Stream& stream) : stream_(stream) {}
  net::Task<std::expected<std::string, net::BodyError>> read_body(std::size_t limit) override;

 private:
  Http2Stream& stream_;
};

// One request/response exchange. Shared by the connection's stream table (until the session
// closes the stream) and the task serving it.
struct Http2Stream {
  Http2Stream(std::int32_t stream_id, std::shared_ptr<Http2Connection> owner,
              const asio::any_io_executor& executor)
      : id(stream_id),
        connection(std::move(owner)),
        request(*this),
        body_signal(executor),
        chunk_signal(executor) {}

  const std::int32_t id;
  std::shared_ptr<Http2Connection> connection;
  Http2Request request;
  std::size_t header_bytes = 0;
  bool headers_too_large = false;

  // Request body, buffered as it arrives up to the connection's limit. Until the handler asks
  // for it, the window is not given back (`unconsumed`), so the stream's window bounds it; while
  // the handler reads, each piece counts as taken (`taken`) and its window goes back.
  std::string body;
  bool body_done = false;
  bool body_too_large = false;
  bool reading = false;
  std::size_t unconsumed = 0;
  std::size_t taken = 0;
  Signal body_signal;  // the body grew, ended or failed

  // Response body: a whole buffer, or the chunk of a stream that the session takes next (shared
  // with the write batches that send its bytes). `out_offset` counts the bytes taken of either.
  std::string out;
  std::shared_ptr<std::string> chunk;
  std::size_t out_offset = 0;
  bool streaming = false;
  bool out_done = false;       // a stream's end was reached
  bool deferred = false;       // the session waits in read_data for a chunk
  bool awaiting_room = false;  // pulls no chunk until the connection holds less
  Signal chunk_signal;         // a chunk was taken whole, or the stream closed
  // The body being relayed, set while pump() runs: closing the stream cancels it, so a pending
  // next() on a silent remote service ends at once.
  net::BodyStream* relay = nullptr;

  bool headers_done = false;

  bool closed = false;       // the session closed the stream (ended, reset or connection gone)
  bool reply_done = false;   // our reply ended before the request body did
  std::size_t lingered = 0;  // request bytes dropped since then

  // Cancels the handler when the client leaves; emitted only while it runs.
  asio::cancellation_signal cancel;
  bool handler_running = false;
};

class Http2Connection : public std::enable_shared_from_this<Http2Connection> {
 public:
  Http2Connection(beast::tcp_stream stream, beast::flat_buffer buffer,
                  std::shared_ptr<net::Handler> handler, ConnectionLimits limits)
      : stream_(std::move(stream)),
        buffer_(std::move(buffer)),
        handler_(std::move(handler)),
        limits_(limits),
        write_signal_(stream_.get_executor()),
        idle_timer_(stream_.get_executor()),
        header_timer_(stream_.get_executor()) {}

  ~Http2Connection() {
    if (write_watchdog_) write_watchdog_->stop();
    session_.reset();
  }

  net::Task<void> run();

  // nghttp2 callbacks, one member each.
  int on_begin_headers(const nghttp2_frame* frame);
  int on_header(const nghttp2_frame* frame, nghttp2_rcbuf* name, nghttp2_rcbuf* value);
  int on_frame_recv(const nghttp2_frame* frame);
  int on_data_chunk(std::int32_t stream_id, const std::uint8_t* data, std::size_t length);
  int on_stream_close(std::int32_t stream_id);
  int on_frame_send(const nghttp2_frame* frame);
  int on_frame_not_send(const nghttp2_frame* frame);
  ssize_t read_data(Http2Stream& stream, std::uint8_t* buf, std::size_t length,
                    std::uint32_t* flags);
  int send_data(const nghttp2_frame* frame, const std::uint8_t* framehd, std::size_t length);

  const ConnectionLimits& limits() const { return limits_; }
  bool gone() const { return gone_; }

  // The handler starts taking the stream's body: what arrived so far counts as taken.
  void start_taking(Http2Stream& stream);
  // The body is the handler's now, or gone with its stream: it no longer counts against the
  // connection, and a window held back for it goes out.
  void stop_taking(Http2Stream& stream);

 private:
  net::Task<void> write_loop();
  net::Task<void> idle_watch();
  net::Task<void> linger(std::shared_ptr<Http2Stream> stream);
  net::Task<void> serve_stream(std::shared_ptr<Http2Stream> stream);
  net::Task<void> pump(std::shared_ptr<Http2Stream> stream, std::unique_ptr<net::BodyStream> body);
  net::Task<void> await_taken(std::shared_ptr<Http2Stream> stream);
  bool submit(Http2Stream& stream, net::Response& response, bool head);
  void reset(std::int32_t stream_id, std::uint32_t code);
  void stalled(Http2Stream& stream);
  void take(Http2Stream& stream, std::size_t length);
  void cancel_handler(const std::shared_ptr<Http2Stream>& stream);
  void release_held(std::size_t bytes);
  void end_stream_state(const std::shared_ptr<Http2Stream>& stream);
  void kick() { write_signal_.notify(); }
  // A streamed body has more for the session (a chunk, or its end): the writer takes it.
  void offer(Http2Stream& stream);
  Http2Stream* find(std::int32_t stream_id);
  void arm_idle_timer();
  net::Task<void> header_watch();
  void say_goodbye(std::uint32_t code);
  void shut_down();

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::shared_ptr<net::Handler> handler_;
  const ConnectionLimits limits_;
  std::unique_ptr<nghttp2_session, SessionDeleter> session_;
  std::unordered_map<std::int32_t, std::shared_ptr<Http2Stream>> streams_;
  std::vector<nghttp2_nv> fields_;  // kept from reply to reply
  // The write batch: bytes the session serialized, and DATA payloads that go out from their
  // chunks, each after the first `at` bytes of `out_`. Kept from write to write.
  struct Piece {
    std::size_t at;
    std::shared_ptr<std::string> chunk;
    std::size_t offset;
    std::size_t length;
  };
  std::string out_;
  std::vector<Piece> pieces_;
  std::size_t piece_bytes_ = 0;
  std::vector<asio::const_buffer> buffers_;
  // The payload of the DATA frame the session is packing, between read_data and send_data.
  std::optional<Piece> packing_;
  // Streamed bytes pulled from reply bodies and not yet written, and the streams waiting for
  // that to fall below the bound, first come first served.
  std::size_t held_ = 0;
  std::deque<std::weak_ptr<Http2Stream>> room_waiters_;
  // Body bytes taken by handlers whose body is not complete yet, and connection window held
  // back because they reached the connection's bound.
  std::size_t taken_ = 0;
  std::size_t owed_ = 0;
  Signal write_signal_;
  std::shared_ptr<Watchdog> write_watchdog_;
  asio::steady_timer idle_timer_;
  // The stream whose header block is open (at most one: nothing else may come between its
  // frames), and the one the header timer runs for.
  std::int32_t open_block_ = 0;
  std::int32_t timed_block_ = 0;
  asio::steady_timer header_timer_;
  // Streams whose request head is complete, started once the session call returns.
  std::vector<std::shared_ptr<Http2Stream>> ready_;
  bool gone_ = false;               // the socket is closed or the session is over
  bool draining_ = false;           // no more reads: flush what the session holds, then close
  bool close_after_flush_ = false;  // once the session's output is out, say GOAWAY and drain
  int held_back_ = 0;               // reads for which ready streams waited
};

Http2Connection* connection_of(void* user_data) { return static_cast<Http2Connection*>(user_data); }

int on_begin_headers_cb(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
  return connection_of(user_data)->on_begin_headers(frame);
}

int on_header_cb(nghttp2_session*, const nghttp2_frame* frame, nghttp2_rcbuf* name,
                 nghttp2_rcbuf* value, std::uint8_t, void* user_data) {
  return connection_of(user_data)->on_header(frame, name, value);
}

// Fields the session deems invalid (a value holding DEL or other control bytes) still reach
// the handler, which applies its own rules to them.
int on_invalid_header_cb(nghttp2_session*, const nghttp2_frame* frame, nghttp2_rcbuf* name,
                         nghttp2_rcbuf* value, std::uint8_t, void* user_data) {
  return connection_of(user_data)->on_header(frame, name, value);
}

int on_frame_recv_cb(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
  return connection_of(user_data)->on_frame_recv(frame);
}

int on_data_chunk_recv_cb(nghttp2_session*, std::uint8_t, std::int32_t stream_id,
                          const std::uint8_t* data, std::size_t length, void* user_data) {
  return connection_of(user_data)->on_data_chunk(stream_id, data, length);
}

int on_stream_close_cb(nghttp2_session*, std::int32_t stream_id, std::uint32_t, void* user_data) {
  return connection_of(user_data)->on_stream_close(stream_id);
}

int on_frame_send_cb(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
  return connection_of(user_data)->on_frame_send(frame);
}

int on_frame_not_send_cb(nghttp2_session*, const nghttp2_frame* frame, int, void* user_data) {
  return connection_of(user_data)->on_frame_not_send(frame);
}

ssize_t read_data_cb(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                     std::uint32_t* flags, nghttp2_data_source* source, void* user_data) {
  return connection_of(user_data)->read_data(*static_cast<Http2Stream*>(source->ptr), buf, length,
                                             flags);
}

int send_data_cb(nghttp2_session*, nghttp2_frame* frame, const std::uint8_t* framehd,
                 std::size_t length, nghttp2_data_source*, void* user_data) {
  return connection_of(user_data)->send_data(frame, framehd, length);
}

// The session's memory comes from operator new, the program's allocation path, which keeps the
// small blocks that a request's frames and fields take and give back.
void* session_malloc(std::size_t size, void*) { return ::operator new(size, std::nothrow); }

void session_free(void* block, void*) { ::operator delete(block); }

void* session_calloc(std::size_t count, std::size_t size, void*) {
  if (size != 0 && count > SIZE_MAX / size) return nullptr;
  const std::size_t bytes = count * size;
  void* block = ::operator new(bytes, std::nothrow);
  if (block != nullptr) std::memset(block, 0, bytes);
  return block;
}

void* session_realloc(void* block, std::size_t size, void*) {
  if (block == nullptr) return session_malloc(size, nullptr);
  void* moved = ::operator new(size, std::nothrow);
  if (moved == nullptr) return nullptr;
  std::memcpy(moved, block, std::min(malloc_usable_size(block), size));
  ::operator delete(block);
  return moved;
}

nghttp2_mem session_memory{nullptr, session_malloc, session_free, session_calloc, session_realloc};

std::unique_ptr<nghttp2_session, SessionDeleter> make_session(Http2Connection* connection) {
  nghttp2_session_callbacks* raw_callbacks = nullptr;
  if (nghttp2_session_callbacks_new(&raw_callbacks) != 0) return nullptr;
  std::unique_ptr<nghttp2_session_callbacks, CallbacksDeleter> callbacks(raw_callbacks);
  nghttp2_session_callbacks_set_on_begin_headers_callback(raw_callbacks, on_begin_headers_cb);
  nghttp2_session_callbacks_set_on_header_callback2(raw_callbacks, on_header_cb);
  nghttp2_session_callbacks_set_on_invalid_header_callback2(raw_callbacks, on_invalid_header_cb);
  nghttp2_session_callbacks_set_on_frame_recv_callback(raw_callbacks, on_frame_recv_cb);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(raw_callbacks, on_data_chunk_recv_cb);
  nghttp2_session_callbacks_set_on_stream_close_callback(raw_callbacks, on_stream_close_cb);
  nghttp2_session_callbacks_set_on_frame_send_callback(raw_callbacks, on_frame_send_cb);
  nghttp2_session_callbacks_set_on_frame_not_send_callback(raw_callbacks, on_frame_not_send_cb);
  nghttp2_session_callbacks_set_send_data_callback(raw_callbacks, send_data_cb);

  nghttp2_option* raw_option = nullptr;
  if (nghttp2_option_new(&raw_option) != 0) return nullptr;
  std::unique_ptr<nghttp2_option, OptionDeleter> option(raw_option);
  nghttp2_option_set_max_deflate_dynamic_table_size(raw_option, 4096);
  // The window goes back only as handlers take request bodies.
  nghttp2_option_set_no_auto_window_update(raw_option, 1);
  // A closed stream is dropped at once: no priority tree is kept for it.
  nghttp2_option_set_no_closed_streams(raw_option, 1);

  nghttp2_session* session = nullptr;
  if (nghttp2_session_server_new3(&session, raw_callbacks, connection, raw_option,
                                  &session_memory) != 0)
    return nullptr;
  return std::unique_ptr<nghttp2_session, SessionDeleter>(session);
}

// The GOAWAY code for a session the peer broke.
std::uint32_t goaway_code(ssize_t error) {
  switch (error) {
    case NGHTTP2_ERR_FLOODED:
      return NGHTTP2_ENHANCE_YOUR_CALM;
    case NGHTTP2_ERR_CALLBACK_FAILURE:
    case NGHTTP2_ERR_NOMEM:
      return NGHTTP2_INTERNAL_ERROR;
    default:
      return NGHTTP2_PROTOCOL_ERROR;
  }
}

std::string_view rcbuf_text(nghttp2_rcbuf* buf) {
  const nghttp2_vec vec = nghttp2_rcbuf_get_buf(buf);
  return {reinterpret_cast<const char*>(vec.base), vec.len};
}

Http2Stream* Http2Connection::find(std::int32_t stream_id) {
  const auto it = streams_.find(stream_id);
  return it == streams_.end() ? nullptr : it->second.get();
}

int Http2Connection::on_begin_headers(const nghttp2_frame* frame) {
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  streams_.emplace(frame->hd.stream_id,
                   std::make_shared<Http2Stream>(frame->hd.stream_id, shared_from_this(),
                                                 stream_.get_executor()));
  open_block_ = frame->hd.stream_id;
  return 0;
}

// While a header block is open nothing else on the connection can move, so a block that is not
// complete within the header limit ends the connection, as a slow HTTP/1.1 header does. The timer
// runs only for a block still open once the bytes read so far are taken.
net::Task<void> Http2Connection::header_watch() {
  auto self = shared_from_this();
  header_timer_.expires_at(Clock::time_point::max());
  while (!gone_) {
    co_await header_timer_.async_wait(kTuple);
    if (gone_) break;
    if (header_timer_.expiry() > Clock::now()) continue;  // set again meanwhile
    const bool still_open = open_block_ != 0 && open_block_ == timed_block_;
    timed_block_ = 0;
    header_timer_.expires_at(Clock::time_point::max());
    if (!still_open) continue;
    say_goodbye(NGHTTP2_PROTOCOL_ERROR);
    break;
  }
}

int Http2Connection::on_header(const nghttp2_frame* frame, nghttp2_rcbuf* name,
                               nghttp2_rcbuf* value) {
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  Http2Stream* stream = find(frame->hd.stream_id);
  if (stream == nullptr) return 0;
  const std::string_view key = rcbuf_text(name);
  const std::string_view text = rcbuf_text(value);
  // Counted as SETTINGS_MAX_HEADER_LIST_SIZE counts: name, value and 32 bytes per field.
  stream->header_bytes += key.size() + text.size() + 32;
  if (stream->headers_too_large) return 0;
  net::Request& request = stream->request;
  if (stream->header_bytes > limits_.header_limit) {
    // Answered with 431 once the block is complete; what came so far is dropped.
    stream->headers_too_large = true;
    net::Headers().swap(request.headers);
    return 0;
  }
  if (key.starts_with(':')) {
    if (key == ":method") {
      request.method.assign(text);
    } else if (key == ":path") {
      request.target.assign(text);
      request.path.assign(target_path(text));
    }
    return 0;
  }
  // One allocation for a usual head, small enough for the allocator's per-thread cache.
  if (request.headers.empty()) request.headers.reserve(12);
  request.headers.emplace_back(std::string(key), std::string(text));
  return 0;
}

int Http2Connection::on_frame_recv(const nghttp2_frame* frame) {
  Http2Stream* stream = find(frame->hd.stream_id);
  if (stream == nullptr) return 0;
  const bool end_stream = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
  if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
    stream->headers_done = true;
    if (open_block_ == stream->id) open_block_ = 0;
    if (end_stream) stream->body_done = true;
    if (stream->headers_too_large) {
      net::Response refusal{431, {}, std::string()};
      submit(*stream, refusal, false);
      return 0;
    }
    ready_.push_back(streams_.at(frame->hd.stream_id));
    return 0;
  }
  if ((frame->hd.type == NGHTTP2_DATA || frame->hd.type == NGHTTP2_HEADERS) && end_stream) {
    stream->body_done = true;
    stream->body_signal.notify();
  }
  return 0;
}

int Http2Connection::on_data_chunk(std::int32_t stream_id, const std::uint8_t* data,
                                   std::size_t length) {
  Http2Stream* stream = find(stream_id);
  if (stream == nullptr) {
    nghttp2_session_consume_connection(session_.get(), length);
    return 0;
  }
  if (stream->reply_done) {
    nghttp2_session_consume(session_.get(), stream_id, length);
    stream->lingered += length;
    if (stream->lingered > kLingerBytes) reset(stream_id, NGHTTP2_NO_ERROR);
    return 0;
  }
  if (stream->body_too_large) {
    nghttp2_session_consume(session_.get(), stream_id, length);
    return 0;
  }
  // Beyond the limit the bytes are dropped: the handler will answer 413 anyway.
  if (length > limits_.max_buffered_body - stream->body.size()) {
    stream->body_too_large = true;
    nghttp2_session_consume(session_.get(), stream_id, length + stream->unconsumed);
    stream->unconsumed = 0;
    stop_taking(*stream);
    std::string().swap(stream->body);
    stream->body_signal.notify();
    return 0;
  }
  if (stream->body.empty() && stream->body.capacity() <= std::string().capacity())
    stream->body = net::take_body_buffer();
  stream->body.append(reinterpret_cast<const char*>(data), length);
  if (stream->reading)
    take(*stream, length);
  else
    stream->unconsumed += length;
  stream->body_signal.notify();
  return 0;
}

void Http2Connection::take(Http2Stream& stream, std::size_t length) {
  nghttp2_session_consume_stream(session_.get(), stream.id, length);
  stream.taken += length;
  taken_ += length;
  // What the peer may still send on the connection window counts too.
  if (taken_ + kConnectionWindow <= limits_.max_connection_body)
    nghttp2_session_consume_connection(session_.get(), length);
  else
    owed_ += length;
  kick();
}

void Http2Connection::start_taking(Http2Stream& stream) {
  if (gone_ || stream.closed) return;
  stream.reading = true;
  take(stream, std::exchange(stream.unconsumed, 0));
}

void Http2Connection::stop_taking(Http2Stream& stream) {
  stream.reading = false;
  taken_ -= std::exchange(stream.taken, 0);
  if (gone_) return;
  const std::size_t room = limits_.max_connection_body -
                           std::min(limits_.max_connection_body, taken_ + kConnectionWindow);
  if (const std::size_t paid = std::min(owed_, room); paid > 0) {
    owed_ -= paid;
    nghttp2_session_consume_connection(session_.get(), paid);
    kick();
  }
}

// The handler's coroutine gets the cancellation from its own turn, not from inside a session
// callback.
void Http2Connection::cancel_handler(const std::shared_ptr<Http2Stream>& stream) {
  if (!stream->handler_running) return;
  asio::post(stream_.get_executor(), [stream] {
    if (stream->handler_running) stream->cancel.emit(asio::cancellation_type::terminal);
  });
}

// What a closed stream held goes back to the connection; its waiters wake.
void Http2Connection::end_stream_state(const std::shared_ptr<Http2Stream>& stream) {
  stream->closed = true;
  if (stream->chunk) {
    release_held(stream->chunk->size() - stream->out_offset);
    stream->chunk.reset();
    stream->out_offset = 0;
  }
  if (open_block_ == stream->id) open_block_ = 0;
  if (!gone_ && stream->unconsumed > 0)
    nghttp2_session_consume_connection(session_.get(), std::exchange(stream->unconsumed, 0));
  stop_taking(*stream);
  stream->body_signal.notify();
  stream->chunk_signal.notify();
  if (stream->relay) stream->relay->cancel();
  cancel_handler(stream);
}

int Http2Connection::on_stream_close(std::int32_t stream_id) {
  const auto it = streams_.find(stream_id);
  if (it == streams_.end()) return 0;
  std::shared_ptr<Http2Stream> stream = std::move(it->second);
  streams_.erase(it);
  end_stream_state(stream);
  arm_idle_timer();
  return 0;
}

// A reply head the session could not send (too large for it, say) must not leave the client
// waiting: the stream ends with an error.
int Http2Connection::on_frame_not_send(const nghttp2_frame* frame) {
  if (frame->hd.type == NGHTTP2_HEADERS) reset(frame->hd.stream_id, NGHTTP2_INTERNAL_ERROR);
  return 0;
}

int Http2Connection::on_frame_send(const nghttp2_frame* frame) {
  if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0) return 0;
  if (frame->hd.type != NGHTTP2_DATA && frame->hd.type != NGHTTP2_HEADERS) return 0;
  // The reply is complete while the client is still sending a body nobody will read. Resetting
  // at once makes some clients drop the reply they already have, so the rest of the body is
  // taken (and dropped) for a while, within bounds, before the stream is reset.
  const auto it = streams_.find(frame->hd.stream_id);
  if (it != streams_.end() && !it->second->body_done) {
    Http2Stream& stream = *it->second;
    stream.reply_done = true;
    // Dropped as it comes from now on: the window it held opens for the rest.
    if (const std::size_t held = std::exchange(stream.unconsumed, 0); held > 0)
      nghttp2_session_consume(session_.get(), stream.id, held);
    std::string().swap(stream.body);
    asio::co_spawn(stream_.get_executor(), linger(it->second), asio::detached);
  }
  return 0;
}

net::Task<void> Http2Connection::linger(std::shared_ptr<Http2Stream> stream) {
  asio::steady_timer timer(stream_.get_executor());
  timer.expires_after(kLingerTime);
  co_await timer.async_wait(kTuple);
  if (!stream->closed) reset(stream->id, NGHTTP2_NO_ERROR);
}

ssize_t Http2Connection::read_data(Http2Stream& stream, std::uint8_t* buf, std::size_t length,
                                   std::uint32_t* flags) {
  if (stream.streaming) {
    // Every frame of a streamed body goes out without a copy, the empty last one too: one way
    // for all the frames of a body. The end is always that empty frame: the pump marks it only
    // once the last chunk has been taken.
    const std::size_t left = stream.chunk ? stream.chunk->size() - stream.out_offset : 0;
    if (left == 0) {
      if (stream.out_done) {
        *flags |= NGHTTP2_DATA_FLAG_EOF | NGHTTP2_DATA_FLAG_NO_COPY;
        return 0;
      }
      stream.deferred = true;
      return NGHTTP2_ERR_DEFERRED;
    }
    const std::size_t n = std::min(left, length);
    if (packing_) return NGHTTP2_ERR_CALLBACK_FAILURE;  // a frame packed but never sent
    packing_ = Piece{0, stream.chunk, stream.out_offset, n};
    *flags |= NGHTTP2_DATA_FLAG_NO_COPY;
    stream.out_offset += n;
    if (stream.out_offset == stream.chunk->size()) {
      stream.chunk.reset();
      stream.out_offset = 0;
      stream.chunk_signal.notify();
    }
    return static_cast<ssize_t>(n);
  }
  const std::size_t left = stream.out.size() - stream.out_offset;
  if (left == 0) {
    *flags |= NGHTTP2_DATA_FLAG_EOF;
    return 0;
  }
  const std::size_t n = std::min(left, length);
  std::memcpy(buf, stream.out.data() + stream.out_offset, n);
  stream.out_offset += n;
  stream.chunk_signal.notify();  // progress, for the write limit
  if (stream.out_offset == stream.out.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

// A DATA frame whose payload stays in its chunk: the header goes into the batch, the payload
// joins it by reference. The session never pads, so there is nothing else to send.
int Http2Connection::send_data(const nghttp2_frame* frame, const std::uint8_t* framehd,
                               std::size_t length) {
  if (frame->data.padlen != 0) return NGHTTP2_ERR_CALLBACK_FAILURE;
  out_.append(reinterpret_cast<const char*>(framehd), 9);
  if (length == 0 && !packing_) return 0;  // the empty frame that ends a body
  if (!packing_ || packing_->length != length) return NGHTTP2_ERR_CALLBACK_FAILURE;
  packing_->at = out_.size();
  piece_bytes_ += length;
  pieces_.push_back(std::move(*packing_));
  packing_.reset();
  return 0;
}

// One waiting stream may pull again for each release below the bound: each pull brings at most
// one read's worth.
void Http2Connection::release_held(std::size_t bytes) {
  held_ -= bytes;
  while (held_ < kHeldLimit && !room_waiters_.empty()) {
    const auto stream = room_waiters_.front().lock();
    room_waiters_.pop_front();
    if (!stream || stream->closed || !stream->awaiting_room) continue;
    stream->awaiting_room = false;
    stream->chunk_signal.notify();
    break;
  }
}

void Http2Connection::reset(std::int32_t stream_id, std::uint32_t code) {
  if (gone_) return;
  nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, stream_id, code);
  kick();
}

// The peer did not take the reply within the write limit: the stream goes, and with it the
// connection when nothing else holds it open.
void Http2Connection::stalled(Http2Stream& stream) {
  reset(stream.id, NGHTTP2_CANCEL);
  const bool alone = streams_.empty() || (streams_.size() == 1 && streams_.contains(stream.id));
  if (gone_ || !alone) return;
  // The reset goes out first: a GOAWAY would stop the session sending anything after it.
  close_after_flush_ = true;
  kick();
}

void Http2Connection::arm_idle_timer() {
  if (streams_.empty())
    idle_timer_.expires_after(limits_.idle_timeout);
  else
    idle_timer_.expires_at(Clock::time_point::max());
}

// GOAWAY with `code`, then only what the session still holds goes out. The reader may be parked
// on a silent client: closing the read side wakes it.
void Http2Connection::say_goodbye(std::uint32_t code) {
  nghttp2_session_terminate_session(session_.get(), code);
  draining_ = true;
  kick();
  beast::error_code ignored;
  stream_.socket().shutdown(asio::ip::tcp::socket::shutdown_receive, ignored);
}

void Http2Connection::shut_down() {
  if (gone_) return;
  gone_ = true;
  if (write_watchdog_) write_watchdog_->stop();
  beast::error_code ignored;
  stream_.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  stream_.socket().close(ignored);
  idle_timer_.cancel();
  header_timer_.cancel();
  write_signal_.notify();
  // Breaks the cycle connection -> stream -> connection; tasks still running keep their own.
  auto streams = std::move(streams_);
  streams_.clear();
  ready_.clear();
  for (auto& [id, stream] : streams) end_stream_state(stream);
}

net::Task<void> Http2Connection::run() {
  session_ = make_session(this);
  if (!session_) {
    TW_ERROR(kTarget, "HTTP/2 session could not be created");
    co_return;
  }
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, limits_.max_concurrent_streams},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, limits_.initial_window_size},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<std::uint32_t>(limits_.header_limit)},
  };
  nghttp2_submit_settings(session_.get(), NGHTTP2_FLAG_NONE, settings, std::size(settings));
  nghttp2_session_set_local_window_size(session_.get(), NGHTTP2_FLAG_NONE, 0, kConnectionWindow);

  auto self = shared_from_this();
  // A write the client does not take in time ends the connection. Held weakly: the watchdog
  // must not keep the connection alive.
  write_watchdog_ =
      Watchdog::start(stream_.get_executor(), [weak = std::weak_ptr<Http2Connection>(self)] {
        if (auto connection = weak.lock()) connection->shut_down();
      });
  asio::co_spawn(stream_.get_executor(), write_loop(), asio::detached);
  arm_idle_timer();
  asio::co_spawn(stream_.get_executor(), idle_watch(), asio::detached);
  asio::co_spawn(stream_.get_executor(), header_watch(), asio::detached);

  bool read_filled = false;  // the bytes from before the session came with the preface
  for (;;) {
    if (buffer_.size() > 0) {
      const auto used = nghttp2_session_mem_recv(
          session_.get(), static_cast<const std::uint8_t*>(buffer_.data().data()), buffer_.size());
      if (used < 0) {
        if (!gone_) nghttp2_session_terminate_session(session_.get(), goaway_code(used));
        break;
      }
      buffer_.consume(static_cast<std::size_t>(used));
      if (open_block_ != 0 && open_block_ != timed_block_) {
        timed_block_ = open_block_;
        header_timer_.expires_after(limits_.header_timeout);
      }
      // A stream reset in the bytes that came with its request never reaches its handler: what
      // the socket already holds is read first (a few reads at most), then the handlers start.
      // A read that did not fill its room left the socket empty.
      if (ready_.empty() || ++held_back_ > kHoldBackReads || !read_filled) {
        held_back_ = 0;
        for (auto& stream : std::exchange(ready_, {}))
          if (!stream->closed) {
            // Bound to the stream's signal, the handler runs in serve_stream itself. The
            // completion keeps the stream, whose signal holds the coroutine's cancellation
            // state, until the coroutine has ended.
            const auto slot = stream->cancel.slot();
            auto keep = [stream](std::exception_ptr) {};
            asio::co_spawn(stream_.get_executor(), serve_stream(stream),
                           asio::bind_cancellation_slot(slot, std::move(keep)));
          }
      }
      kick();
    }
    if (gone_ ||
        (!nghttp2_session_want_read(session_.get()) && !nghttp2_session_want_write(session_.get())))
      break;
    // Reads go to the socket itself: the stream's own timer serves the writes.
    auto [ec, n] = co_await stream_.socket().async_read_some(buffer_.prepare(kReadChunk), kTuple);
    buffer_.commit(n);
    read_filled = n == kReadChunk;
    if (ec) break;
  }
  // Let the writer flush what the session still has (GOAWAY among it), then close.
  if (!gone_) {
    nghttp2_session_terminate_session(session_.get(), NGHTTP2_NO_ERROR);
    draining_ = true;
    kick();
  }
  co_return;
}

net::Task<void> Http2Connection::write_loop() {
  auto self = shared_from_this();
  // Ends with the connection; a frame destroyed before its end (the runtime going away) still
  // breaks the cycle between the connection and its streams.
  struct Release {
    Http2Connection& connection;
    ~Release() {
      auto streams = std::move(connection.streams_);
      connection.streams_.clear();
      connection.ready_.clear();
    }
  } release{*this};
  std::string& out = out_;
  while (!gone_) {
    out.clear();
    // A chunk written whole that no stream holds any more lends its room to a later read.
    for (Piece& piece : pieces_) {
      if (piece.chunk.use_count() == 1) net::give_body_buffer(std::move(*piece.chunk));
      piece.chunk.reset();
    }
    pieces_.clear();
    piece_bytes_ = 0;
    while (out.size() + piece_bytes_ < kWriteBatch) {
      const std::uint8_t* data = nullptr;
      const auto n = nghttp2_session_mem_send(session_.get(), &data);
      if (n < 0) {
        shut_down();
        co_return;
      }
      if (n == 0) break;
      out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    }
    if (out.empty() && close_after_flush_) {
      close_after_flush_ = false;
      say_goodbye(NGHTTP2_NO_ERROR);
      continue;
    }
    if (out.empty()) {
      if (draining_ || (!nghttp2_session_want_read(session_.get()) &&
                        !nghttp2_session_want_write(session_.get()))) {
        shut_down();
        co_return;
      }
      co_await write_signal_.wait();
      continue;
    }
    buffers_.clear();
    std::size_t from = 0;
    for (const Piece& piece : pieces_) {
      buffers_.emplace_back(out.data() + from, piece.at - from);
      buffers_.emplace_back(piece.chunk->data() + piece.offset, piece.length);
      from = piece.at;
    }
    if (from < out.size()) buffers_.emplace_back(out.data() + from, out.size() - from);
    write_watchdog_->arm_after(limits_.write_timeout);
    auto [ec, n] = co_await asio::async_write(stream_.socket(), buffers_, kTuple);
    write_watchdog_->disarm();
    if (ec) {
      shut_down();
      co_return;
    }
    release_held(piece_bytes_);
  }
}

net::Task<void> Http2Connection::idle_watch() {
  auto self = shared_from_this();
  while (!gone_) {
    co_await idle_timer_.async_wait(kTuple);
    if (gone_) break;
    if (streams_.empty() && idle_timer_.expiry() <= Clock::now()) {
      say_goodbye(NGHTTP2_NO_ERROR);
      break;
    }
  }
}

net::Task<void> Http2Connection::serve_stream(std::shared_ptr<Http2Stream> stream) {
  if (gone_ || stream->closed) co_return;
  stream->handler_running = true;
  std::optional<net::Response> response = co_await run_handler(*handler_, stream->request);
  stream->handler_running = false;
  // Cancelled, or the client left meanwhile: dropping a body stream cancels its transfer.
  if (!response || gone_ || stream->closed) co_return;
  const bool head = stream->request.method == "HEAD";
  if (!submit(*stream, *response, head)) co_return;
  if (auto* body = std::get_if<std::unique_ptr<net::BodyStream>>(&response->body)) {
    if (*body && !head) co_await pump(stream, std::move(*body));
  } else if (!stream->out.empty()) {
    co_await await_taken(stream);
  }
}

// The peer's window must take a whole reply at some pace: no progress within the write limit
// ends the stream.
net::Task<void> Http2Connection::await_taken(std::shared_ptr<Http2Stream> stream) {
  auto waiting = [&] {
    return !gone_ && !stream->closed && stream->out_offset < stream->out.size();
  };
  // The writer, woken by the submission, runs first and mostly takes a short reply whole: no
  // timed wait is needed then.
  if (waiting()) co_await asio::post(stream_.get_executor(), asio::use_awaitable);
  while (waiting()) {
    const bool progressed = co_await stream->chunk_signal.wait(limits_.write_timeout);
    if (!progressed && waiting()) {
      stalled(*stream);
      break;
    }
  }
}

bool Http2Connection::submit(Http2Stream& stream, net::Response& response, bool head) {
  const std::string status = std::to_string(response.status);
  std::vector<nghttp2_nv>& fields = fields_;
  fields.clear();
  auto add = [&fields](std::string_view name, std::string_view value) {
    fields.push_back({reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                      reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
                      value.size(), NGHTTP2_NV_FLAG_NONE});
  };
  add(":status", status);
  for (const auto& [name, value] : response.headers)
    if (net::is_writable_field(name, value)) add(name, value);
  std::string length;
  const bool no_body = head || response.status == 204 || response.status == 304;
  if (auto* whole = std::get_if<std::string>(&response.body)) {
    if (response.status != 204 && response.status != 304) {
      length = std::to_string(whole->size());
      add("content-length", length);
    }
    stream.out = std::move(*whole);
  } else {
    stream.streaming = std::get<std::unique_ptr<net::BodyStream>>(response.body) != nullptr;
  }
  const std::string& date = http_date_now();
  add("date", date);

  nghttp2_data_provider provider{};
  provider.source.ptr = &stream;
  provider.read_callback = read_data_cb;
  const bool has_data = !no_body && (stream.streaming || !stream.out.empty());
  if (!has_data) {
    stream.streaming = false;
    stream.out.clear();
  }
  const int submitted = nghttp2_submit_response(session_.get(), stream.id, fields.data(),
                                                fields.size(), has_data ? &provider : nullptr);
  fields.clear();
  if (submitted != 0) reset(stream.id, NGHTTP2_INTERNAL_ERROR);
  kick();
  return submitted == 0;
}

void Http2Connection::offer(Http2Stream& stream) {
  if (std::exchange(stream.deferred, false)) nghttp2_session_resume_data(session_.get(), stream.id);
  kick();
}

net::Task<void> Http2Connection::pump(std::shared_ptr<Http2Stream> stream,
                                      std::unique_ptr<net::BodyStream> body) {
  struct Relaying {
    Http2Stream& stream;
    ~Relaying() { stream.relay = nullptr; }
  } relaying{*stream};
  stream->relay = body.get();
  for (;;) {
    if (held_ >= kHeldLimit) {
      stream->awaiting_room = true;
      room_waiters_.push_back(stream);
      while (stream->awaiting_room) {
        co_await stream->chunk_signal.wait();
        if (gone_ || stream->closed) co_return;
      }
    }
    // A pull under way counts as the most one read brings: the reads the streams wait on stay
    // within the bound too.
    held_ += kPullRoom;
    auto next = co_await body->next();
    release_held(kPullRoom);
    // The client went away: dropping the stream cancels the remote transfer.
    if (gone_ || stream->closed) co_return;
    if (!next) {
      reset(stream->id, NGHTTP2_INTERNAL_ERROR);
      co_return;
    }
    if (*next && (*next)->empty()) continue;  // nothing to send: pull again
    if (!*next) {
      stream->out_done = true;
    } else {
      held_ += (*next)->size();
      stream->chunk = std::make_shared<std::string>(std::move(**next));
      stream->out_offset = 0;
    }
    offer(*stream);
    if (stream->out_done) co_return;
    // Back-pressure: the next chunk is pulled only when the peer's window took this one.
    const bool taken = co_await stream->chunk_signal.wait(limits_.write_timeout);
    if (!taken && !gone_ && !stream->closed && stream->chunk) {
      stalled(*stream);
      co_return;
    }
    if (gone_ || stream->closed) co_return;
    // The body ended with that chunk: its end goes out without another pull, in a frame of its
    // own (libcurl 7.88 can miss the end of a stream when it rides on the last data).
    if (body->finished()) {
      stream->out_done = true;
      offer(*stream);
      co_return;
    }
  }
}

net::Task<std::expected<std::string, net::BodyError>> Http2Request::read_body(std::size_t limit) {
  Http2Stream& s = stream_;
  if (const auto length = net::find_header(headers, "content-length")) {
    std::uint64_t announced = 0;
    const auto [end, ec] =
        std::from_chars(length->data(), length->data() + length->size(), announced);
    if (ec == std::errc() && end == length->data() + length->size() && announced > limit)
      co_return std::unexpected(net::BodyError::TooLarge);
  }
  // Keeps the connection alive while the body is taken, and ends the taking however it ends.
  const std::shared_ptr<Http2Connection> connection = s.connection;
  struct Taking {
    Http2Connection& connection;
    Http2Stream& stream;
    ~Taking() { connection.stop_taking(stream); }
  } taking{*connection, s};
  connection->start_taking(s);
  // The time limit bounds each silence, not the whole body.
  const auto silence = connection->limits().body_timeout;
  while (!s.body_done && !s.body_too_large && !s.closed && s.body.size() <= limit) {
    if (!co_await s.body_signal.wait(silence)) co_return std::unexpected(net::BodyError::Transport);
  }
  if (s.body_too_large || s.body.size() > limit)
    co_return std::unexpected(net::BodyError::TooLarge);
  if (!s.body_done) co_return std::unexpected(net::BodyError::Transport);
  co_return std::move(s.body);
}

}  // namespace

net::Task<void> serve_http2(beast::tcp_stream stream, beast::flat_buffer buffer,
                            std::shared_ptr<net::Handler> handler, ConnectionLimits limits) {
  auto connection = std::make_shared<Http2Connection>(std::move(stream), std::move(buffer),
                                                      std::move(handler), limits);
  co_await connection->run();
}

}  // namespace tarnwick::server
