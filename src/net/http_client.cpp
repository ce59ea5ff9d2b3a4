#include "net/http_client.h"

#include <curl/curl.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <climits>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "text/ascii.h"

namespace tarnwick::net {
namespace {

using Clock = std::chrono::steady_clock;
using Strand = asio::strand<asio::any_io_executor>;
using ContextExecutor = asio::io_context::executor_type;

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct MultiDeleter {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

void global_init() {
  static const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
  (void)code;
}

std::string_view trim_http_space(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() &&
         (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
    text.remove_suffix(1);
  return text;
}

HttpError make_error(HttpError::Kind kind, std::string url, std::string detail) {
  HttpError error;
  error.kind = kind;
  error.url = std::move(url);
  error.detail = std::move(detail);
  return error;
}

constexpr const char* kTimedOut = "operation timed out";
constexpr long kReadBufferSize = 256 * 1024;

struct Loop;

// One call in flight. Touched only on its shard's thread: by libcurl's callbacks and by the
// reading task, which comes over to that thread when it runs elsewhere.
struct Transfer {
  Transfer(std::weak_ptr<Loop> owner) : loop(std::move(owner)) {}
  ~Transfer();

  std::weak_ptr<Loop> loop;  // takes the easy handle back for the next call
  std::string url;
  std::string request_body;  // libcurl reads it in place
  std::unique_ptr<curl_slist, SlistDeleter> header_list;
  std::unique_ptr<CURL, EasyDeleter> easy;
  char error_buffer[CURL_ERROR_SIZE] = {};
  Clock::time_point deadline = Clock::time_point::max();
  std::size_t buffer_limit = 0;

  bool active = false;  // in the multi handle
  Headers pending_headers;
  std::optional<asio::steady_timer> deadline_timer;

  bool head_ready = false;
  unsigned status = 0;
  Headers headers;
  std::string body;
  bool finished = false;
  std::optional<HttpError> error;
  bool paused = false;       // libcurl holds data back until resumed
  bool unbounded = false;    // the reader takes the whole body: never pause
  bool abandoned = false;    // the reader went away
  bool wake_on_data = true;  // what the waiting reader waits for
  std::optional<asio::any_completion_handler<void()>> waiter;
  asio::any_io_executor waiter_executor;

  // Hands the waiting reader its turn. Deferred, never run inline: it is called from inside
  // libcurl, and the reader calls back into it. On the shard's own thread a deferred handler
  // runs next on that thread, with no wake-up of another.
  void wake() {
    if (!waiter) return;
    auto handler = std::move(*waiter);
    waiter.reset();
    auto executor = std::move(waiter_executor);
    asio::defer(executor, [handler = std::move(handler)]() mutable { std::move(handler)(); });
  }

  // Suspends the caller until `ready()` holds.
  template <typename Ready>
  Task<void> wait_until(Ready ready, bool on_data) {
    if (ready()) co_return;  // no suspension, no trip through the scheduler
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [this, on_data](auto handler) {
          wake_on_data = on_data;
          waiter_executor = asio::get_associated_executor(handler);
          waiter.emplace(std::move(handler));
        },
        asio::use_awaitable);
  }
};

// What libcurl waits on for one socket.
struct Watch {
  // Our own sockets (opened through the open-socket callback) or a duplicate of a descriptor
  // libcurl opened itself (its resolver's), so closing ours never touches a reused number.
  std::optional<asio::generic::stream_protocol::socket> socket;
  std::optional<asio::posix::stream_descriptor> foreign;
  int want = 0;  // CURL_POLL_IN / CURL_POLL_OUT bits
  bool reading = false;
  bool writing = false;

  int native() { return socket ? socket->native_handle() : foreign->native_handle(); }
  template <typename Handler>
  void async_wait(asio::socket_base::wait_type type, Handler&& handler) {
    if (socket)
      socket->async_wait(type, std::forward<Handler>(handler));
    else
      foreign->async_wait(asio::posix::descriptor_base::wait_type(type),
                          std::forward<Handler>(handler));
  }
};

// One shard: a multi handle (its own pool) with its sockets and timer, all driven on one thread.
// On a context run by one thread (every context of the runtime) that is the context itself: no
// strand, no lock. On any other context a strand keeps the work in order.
struct Loop : std::enable_shared_from_this<Loop> {
  explicit Loop(std::variant<ContextExecutor, Strand> where)
      : place(std::move(where)),
        executor(std::visit([](const auto& e) { return asio::any_io_executor(e); }, place)),
        timer(executor) {}
  ~Loop() {
    for (auto& [easy, transfer] : transfers) {
      curl_multi_remove_handle(multi.get(), easy);
      transfer->active = false;
      finish(*transfer, make_error(HttpError::Kind::Request, transfer->url, "client shut down"));
    }
    transfers.clear();
    multi.reset();  // closes pooled connections through close_socket
  }

  // Whether the calling code runs on this shard's thread.
  bool here() const {
    return std::visit([](const auto& e) { return e.running_in_this_thread(); }, place);
  }

  std::variant<ContextExecutor, Strand> place;
  asio::any_io_executor executor;  // where all of the shard's work runs (`place`)
  asio::steady_timer timer;
  std::unique_ptr<CURLM, MultiDeleter> multi;
  std::unordered_map<curl_socket_t, std::shared_ptr<Watch>> watches;
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> transfers;
  // Easy handles of finished calls, reset, for the next ones: no set-up of a new handle and its
  // buffers per call.
  std::vector<std::unique_ptr<CURL, EasyDeleter>> spare_easies;
  // The last URL checked and what was read from it: calls mostly go to the same one.
  std::string checked_url;
  std::string checked_scheme;
  std::string checked_host;

  void recycle(std::unique_ptr<CURL, EasyDeleter> easy) {
    constexpr std::size_t kMaxSpare = 64;
    if (spare_easies.size() >= kMaxSpare) return;
    curl_easy_reset(easy.get());
    spare_easies.push_back(std::move(easy));
  }

  std::unique_ptr<CURL, EasyDeleter> take_easy() {
    if (spare_easies.empty()) return std::unique_ptr<CURL, EasyDeleter>(curl_easy_init());
    auto easy = std::move(spare_easies.back());
    spare_easies.pop_back();
    return easy;
  }
  bool starting = false;      // inside curl_multi_add_handle
  bool kick_pending = false;  // libcurl asked for an immediate timeout action meanwhile

  // shard thread
  void start(std::shared_ptr<Transfer> transfer) {
    const auto now = Clock::now();
    if (transfer->deadline <= now) {
      finish(*transfer, make_error(HttpError::Kind::Timeout, transfer->url, kTimedOut));
      return;
    }
    if (transfer->deadline != Clock::time_point::max()) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(transfer->deadline - now);
      curl_easy_setopt(transfer->easy.get(), CURLOPT_TIMEOUT_MS,
                       static_cast<long>(std::min<long long>(left.count(), LONG_MAX)));
      transfer->deadline_timer.emplace(executor);
      transfer->deadline_timer->expires_at(transfer->deadline);
      transfer->deadline_timer->async_wait(
          [weak = weak_from_this(),
           t = std::weak_ptr<Transfer>(transfer)](boost::system::error_code ec) {
            if (ec) return;
            auto self = weak.lock();
            auto transfer = t.lock();
            if (self && transfer) self->expire(transfer);
          });
    }
    starting = true;
    const CURLMcode code = curl_multi_add_handle(multi.get(), transfer->easy.get());
    starting = false;
    const bool kick = std::exchange(kick_pending, false);
    if (code != CURLM_OK) {
      finish(*transfer,
             make_error(HttpError::Kind::Request, transfer->url, curl_multi_strerror(code)));
      return;
    }
    transfer->active = true;
    transfers.emplace(transfer->easy.get(), std::move(transfer));
    // libcurl asked for an immediate kick while adding: give it here, not through another hop.
    if (kick) act(CURL_SOCKET_TIMEOUT, 0);
  }

  // shard thread: the total limit ran out before libcurl noticed.
  void expire(const std::shared_ptr<Transfer>& transfer) {
    if (!transfer->active) return;
    drop(*transfer);
    finish(*transfer, make_error(HttpError::Kind::Timeout, transfer->url, kTimedOut));
  }

  // shard thread: the reader went away; an unfinished transfer's connection is closed, not reused.
  void cancel(const std::shared_ptr<Transfer>& transfer) {
    if (!transfer->active) return;
    drop(*transfer);
  }

  // shard thread: takes an active transfer out of the multi handle.
  void drop(Transfer& transfer) {
    transfer.active = false;
    if (transfer.deadline_timer) transfer.deadline_timer->cancel();
    curl_easy_setopt(transfer.easy.get(), CURLOPT_FORBID_REUSE, 1L);
    curl_multi_remove_handle(multi.get(), transfer.easy.get());
    transfers.erase(transfer.easy.get());
  }

  // shard thread
  void resume(const std::shared_ptr<Transfer>& transfer) {
    if (!transfer->active) return;
    if (!transfer->paused) return;
    transfer->paused = false;
    curl_easy_pause(transfer->easy.get(), CURLPAUSE_CONT);
    collect();
  }

  static void finish(Transfer& transfer, std::optional<HttpError> error) {
    if (transfer.finished) return;
    transfer.finished = true;
    transfer.error = std::move(error);
    transfer.wake();
  }

  // shard thread: hands finished transfers their outcome.
  void collect() {
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi.get(), &left)) {
      if (message->msg != CURLMSG_DONE) continue;
      CURL* easy = message->easy_handle;
      const CURLcode result = message->data.result;
      auto it = transfers.find(easy);
      if (it == transfers.end()) {
        curl_multi_remove_handle(multi.get(), easy);
        continue;
      }
      auto transfer = it->second;
      transfer->active = false;
      if (transfer->deadline_timer) transfer->deadline_timer->cancel();
      curl_multi_remove_handle(multi.get(), easy);
      transfers.erase(it);
      finish(*transfer,
             result == CURLE_OK ? std::nullopt : std::optional(failure(*transfer, result)));
    }
  }

  static HttpError failure(Transfer& transfer, CURLcode code) {
    std::string detail = transfer.error_buffer[0] ? std::string(transfer.error_buffer)
                                                  : std::string(curl_easy_strerror(code));
    const bool head = transfer.head_ready;
    HttpError::Kind kind = HttpError::Kind::Request;
    if (code == CURLE_OPERATION_TIMEDOUT)
      kind = HttpError::Kind::Timeout;
    else if (head)
      kind = HttpError::Kind::Body;
    else if (code == CURLE_URL_MALFORMAT || code == CURLE_UNSUPPORTED_PROTOCOL)
      kind = HttpError::Kind::Builder;
    return make_error(kind, transfer.url, std::move(detail));
  }

  // shard thread
  void act(curl_socket_t fd, int select) {
    int running = 0;
    curl_multi_socket_action(multi.get(), fd, select, &running);
    collect();
  }

  // shard thread: waits for what libcurl wants on this socket. Asio's reactor reports edges, so a
  // socket already ready is acted on at once instead of waited for.
  void arm(curl_socket_t fd, const std::shared_ptr<Watch>& watch) {
    auto arm_one = [&](bool Watch::*busy, int poll_bit, short poll_event, int select,
                       asio::socket_base::wait_type type) {
      if (!(watch->want & poll_bit) || (*watch).*busy) return;
      (*watch).*busy = true;
      auto done = [weak = weak_from_this(), fd, watch, busy, poll_bit,
                   select](boost::system::error_code ec) {
        (*watch).*busy = false;
        auto self = weak.lock();
        if (ec == asio::error::operation_aborted || !self) return;
        auto it = self->watches.find(fd);
        if (it == self->watches.end() || it->second != watch || !(watch->want & poll_bit)) return;
        self->act(fd, select);
        auto again = self->watches.find(fd);
        if (again != self->watches.end() && again->second == watch) self->arm(fd, watch);
      };
      pollfd probe{watch->native(), poll_event, 0};
      if (::poll(&probe, 1, 0) > 0)
        asio::defer(executor, [done = std::move(done)]() mutable { done({}); });
      else
        watch->async_wait(type, std::move(done));
    };
    arm_one(&Watch::reading, CURL_POLL_IN, POLLIN, CURL_CSELECT_IN, asio::socket_base::wait_read);
    arm_one(&Watch::writing, CURL_POLL_OUT, POLLOUT, CURL_CSELECT_OUT,
            asio::socket_base::wait_write);
  }

  // libcurl callbacks, all called from inside a libcurl call on the shard's thread.
  int on_socket(curl_socket_t fd, int what) {
    auto it = watches.find(fd);
    if (what == CURL_POLL_REMOVE) {
      if (it != watches.end()) {
        it->second->want = 0;
        if (it->second->foreign) {  // our duplicate; libcurl closes its own descriptor
          boost::system::error_code ec;
          it->second->foreign->close(ec);
          watches.erase(it);
        }
      }
      return 0;
    }
    if (it == watches.end()) {
      // A descriptor libcurl opened itself (its resolver's): watch a duplicate of it.
      const int copy = ::dup(fd);
      if (copy < 0) return -1;
      auto watch = std::make_shared<Watch>();
      boost::system::error_code ec;
      watch->foreign.emplace(executor);
      watch->foreign->assign(copy, ec);
      if (ec) {
        ::close(copy);
        return -1;
      }
      it = watches.emplace(fd, std::move(watch)).first;
    }
    it->second->want = what;
    arm(fd, it->second);
    return 0;
  }

  void on_timer(long timeout_ms) {
    if (timeout_ms < 0) {
      timer.cancel();
      return;
    }
    if (timeout_ms == 0) {  // "as soon as possible": no trip through the timer queue
      timer.cancel();
      if (starting) {
        kick_pending = true;
        return;
      }
      asio::defer(executor, [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->act(CURL_SOCKET_TIMEOUT, 0);
      });
      return;
    }
    timer.expires_after(std::chrono::milliseconds(timeout_ms));
    timer.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
      if (ec) return;
      if (auto self = weak.lock()) self->act(CURL_SOCKET_TIMEOUT, 0);
    });
  }

  curl_socket_t on_open(curl_sockaddr* address) {
    auto watch = std::make_shared<Watch>();
    watch->socket.emplace(executor);
    boost::system::error_code ec;
    watch->socket->open(asio::generic::stream_protocol(address->family, address->protocol), ec);
    if (ec) return CURL_SOCKET_BAD;
    const curl_socket_t fd = watch->socket->native_handle();
    watches[fd] = std::move(watch);
    return fd;
  }

  int on_close(curl_socket_t fd) {
    auto it = watches.find(fd);
    if (it == watches.end() || !it->second->socket) return ::close(fd);
    auto watch = std::move(it->second);
    watches.erase(it);
    watch->want = 0;
    boost::system::error_code ec;
    watch->socket->close(ec);
    return 0;
  }
};

// Runs on the shard's thread like everything else of a transfer, and only once it has left the
// multi handle (or never joined it).
Transfer::~Transfer() {
  if (!easy || active) return;
  if (auto owner = loop.lock()) owner->recycle(std::move(easy));
}

int socket_callback(CURL*, curl_socket_t fd, int what, void* user, void*) {
  return static_cast<Loop*>(user)->on_socket(fd, what);
}
int timer_callback(CURLM*, long timeout_ms, void* user) {
  static_cast<Loop*>(user)->on_timer(timeout_ms);
  return 0;
}
curl_socket_t open_callback(void* user, curlsocktype purpose, curl_sockaddr* address) {
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
  return static_cast<Loop*>(user)->on_open(address);
}
int close_callback(void* user, curl_socket_t fd) { return static_cast<Loop*>(user)->on_close(fd); }

size_t header_callback(char* data, size_t size, size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  const std::string_view line(data, length);
  if (transfer.head_ready) return length;  // trailers
  if (line.starts_with("HTTP/")) {
    transfer.pending_headers.clear();
    return length;
  }
  if (line == "\r\n" || line == "\n") {
    long code = 0;
    curl_easy_getinfo(transfer.easy.get(), CURLINFO_RESPONSE_CODE, &code);
    if (code >= 100 && code < 200) {  // an interim head; the real one follows
      transfer.pending_headers.clear();
      return length;
    }
    transfer.status = static_cast<unsigned>(code);
    transfer.headers = std::move(transfer.pending_headers);
    transfer.head_ready = true;
    transfer.wake();
    return length;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return length;
  transfer.pending_headers.emplace_back(text::ascii_lower(line.substr(0, colon)),
                                        std::string(trim_http_space(line.substr(colon + 1))));
  return length;
}

size_t write_callback(char* data, size_t size, size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  if (transfer.abandoned) return 0;
  if (!transfer.unbounded && transfer.body.size() >= transfer.buffer_limit) {
    transfer.paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  transfer.body.append(data, length);
  if (transfer.wake_on_data) transfer.wake();
  return length;
}

// The io_context behind the executors the project uses: a context's own or a strand over it.
asio::io_context* io_context_of(const asio::any_io_executor& executor) {
  if (auto* e = executor.target<ContextExecutor>()) return &e->context();
  if (auto* e = executor.target<asio::strand<ContextExecutor>>())
    return &e->get_inner_executor().context();
  if (auto* e = executor.target<Strand>()) {
    const asio::any_io_executor inner = e->get_inner_executor();
    if (auto* context = inner.target<ContextExecutor>()) return &context->context();
  }
  return nullptr;
}

// Runs `task` on the shard's thread and resumes the caller on its own: inline when the caller is
// there already (the usual case), else through a hop to the shard and back. On a strand, running
// in it is not enough: a caller resumed inside a strand's handler but with another executor of its
// own would be woken later outside the strand, beside libcurl's callbacks.
template <typename T>
Task<T> on_shard(Loop& loop, Task<T> task) {
  bool inline_here = loop.here();
  if (inline_here && !std::holds_alternative<ContextExecutor>(loop.place)) {
    const asio::any_io_executor own = co_await asio::this_coro::executor;
    inline_here = own == loop.executor;
  }
  if (inline_here) co_return co_await std::move(task);
  co_return co_await asio::co_spawn(loop.executor, std::move(task), asio::use_awaitable);
}

// The reading end of one transfer.
class TransferStream final : public BodyStream {
 public:
  TransferStream(std::shared_ptr<Loop> loop, std::shared_ptr<Transfer> transfer)
      : loop_(std::move(loop)), transfer_(std::move(transfer)) {}

  ~TransferStream() override {
    // The shard goes with the last stream on its own thread; an unfinished transfer's connection
    // is closed, not reused.
    Loop& loop = *loop_;
    auto release = [loop = std::move(loop_), t = std::move(transfer_)] {
      t->abandoned = true;
      if (!t->finished) loop->cancel(t);
    };
    if (loop.here())
      release();
    else
      asio::post(loop.executor, std::move(release));
  }

  Task<std::expected<std::optional<std::string>, HttpError>> next() override {
    return on_shard(*loop_, next_here());
  }

  // Ends the transfer where it stands and wakes a reader waiting on a silent remote.
  void cancel() override {
    auto stop = [loop = loop_, t = transfer_] {
      t->abandoned = true;
      if (t->finished) return;
      loop->cancel(t);
      Loop::finish(*t, make_error(HttpError::Kind::Body, t->url, "transfer cancelled"));
    };
    if (loop_->here())
      stop();
    else
      asio::post(loop_->executor, std::move(stop));
  }

  Task<std::expected<std::string, HttpError>> read_all() {
    return on_shard(*loop_, read_all_here());
  }

 private:
  Task<std::expected<std::optional<std::string>, HttpError>> next_here() {
    auto& t = *transfer_;
    co_await t.wait_until([&t] { return !t.body.empty() || t.finished; }, true);
    if (!t.body.empty()) {
      std::string chunk = std::move(t.body);
      t.body.clear();
      if (t.paused) loop_->resume(transfer_);
      co_return std::optional(std::move(chunk));
    }
    if (t.error) co_return std::unexpected(*t.error);
    co_return std::optional<std::string>();
  }

  Task<std::expected<std::string, HttpError>> read_all_here() {
    auto& t = *transfer_;
    t.unbounded = true;
    if (t.paused) loop_->resume(transfer_);
    co_await t.wait_until([&t] { return t.finished; }, false);
    if (t.error) co_return std::unexpected(*t.error);
    co_return std::move(t.body);
  }

  std::shared_ptr<Loop> loop_;
  std::shared_ptr<Transfer> transfer_;
};

}  // namespace

struct HttpClient::Impl {
  struct Shard {
    const asio::execution_context* context;
    std::shared_ptr<Loop> loop;
  };

  ClientOptions options;
  // Shards in the order they were made, read without a lock: a slot, once filled, never changes
  // until the client goes.
  std::array<std::atomic<Shard*>, 64> slots{};
  std::mutex mutex;                            // held while a shard is made
  std::vector<std::unique_ptr<Shard>> shards;  // owns them; guarded by mutex

  ~Impl() {
    // A shard ends on its own thread: its sockets and timers belong to that context.
    for (auto& shard : shards) {
      if (!shard->loop) continue;
      if (shard->loop->here()) {
        shard->loop.reset();
      } else {
        auto executor = shard->loop->executor;
        asio::post(executor, [loop = std::move(shard->loop)] {});
      }
    }
  }

  // The shard of the calling task's context, made on first use.
  std::expected<std::shared_ptr<Loop>, HttpError> shard_for(const asio::any_io_executor& executor) {
    const asio::execution_context* context = &asio::query(executor, asio::execution::context);
    for (auto& slot : slots) {
      const Shard* shard = slot.load(std::memory_order_acquire);
      if (!shard) break;
      if (shard->context == context) return shard->loop;
    }
    std::lock_guard lock(mutex);
    for (auto& shard : shards)
      if (shard->context == context) return shard->loop;
    auto made = make_loop(executor);
    if (!made) return made;
    shards.push_back(std::make_unique<Shard>(Shard{context, *made}));
    if (shards.size() <= slots.size())
      slots[shards.size() - 1].store(shards.back().get(), std::memory_order_release);
    return made;
  }

  std::expected<std::shared_ptr<Loop>, HttpError> make_loop(const asio::any_io_executor& executor) {
    std::variant<ContextExecutor, Strand> place = asio::make_strand(executor);
    if (auto* io = io_context_of(executor)) {
      // The hint is how the runtime marks a context run by one thread.
      if (asio::use_service<asio::detail::scheduler>(*io).concurrency_hint() == 1)
        place = io->get_executor();
      else
        place = asio::make_strand(asio::any_io_executor(io->get_executor()));
    }
    auto made = std::make_shared<Loop>(std::move(place));
    made->multi.reset(curl_multi_init());
    if (!made->multi)
      return std::unexpected(make_error(HttpError::Kind::Builder, "", "curl_multi_init failed"));
    CURLM* m = made->multi.get();
    curl_multi_setopt(m, CURLMOPT_SOCKETFUNCTION, socket_callback);
    curl_multi_setopt(m, CURLMOPT_SOCKETDATA, made.get());
    curl_multi_setopt(m, CURLMOPT_TIMERFUNCTION, timer_callback);
    curl_multi_setopt(m, CURLMOPT_TIMERDATA, made.get());
    curl_multi_setopt(m, CURLMOPT_MAXCONNECTS, options.max_idle_connections);
    return made;
  }

  std::expected<std::shared_ptr<Transfer>, HttpError> prepare(ClientRequest& request, Loop& loop,
                                                              Clock::time_point started) {
    auto transfer = std::make_shared<Transfer>(loop.weak_from_this());
    transfer->url = request.url;
    transfer->buffer_limit = options.stream_buffer_limit;

    if (request.url != loop.checked_url) {
      std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
      if (!url)
        return std::unexpected(make_error(HttpError::Kind::Builder, request.url, "out of memory"));
      if (const CURLUcode code = curl_url_set(url.get(), CURLUPART_URL, request.url.c_str(), 0);
          code != CURLUE_OK)
        return std::unexpected(
            make_error(HttpError::Kind::Builder, request.url, curl_url_strerror(code)));
      char* scheme_text = nullptr;
      char* host_text = nullptr;
      curl_url_get(url.get(), CURLUPART_SCHEME, &scheme_text, 0);
      curl_url_get(url.get(), CURLUPART_HOST, &host_text, 0);
      std::string scheme = scheme_text ? text::ascii_lower(scheme_text) : "";
      std::string host = host_text ? host_text : "";
      curl_free(scheme_text);
      curl_free(host_text);
      if (scheme != "http" && scheme != "https")
        return std::unexpected(
            make_error(HttpError::Kind::Builder, request.url, "URL scheme is not allowed"));
      loop.checked_url = request.url;
      loop.checked_scheme = std::move(scheme);
      loop.checked_host = std::move(host);
    }
    const std::string& scheme = loop.checked_scheme;
    const std::string& host = loop.checked_host;

    if (options.timeout) {
      if (*options.timeout <= std::chrono::nanoseconds::zero())
        return std::unexpected(make_error(HttpError::Kind::Timeout, request.url, kTimedOut));
      // A limit beyond the clock's range is no limit.
      if (*options.timeout < Clock::time_point::max() - started)
        transfer->deadline = started + std::chrono::ceil<Clock::duration>(*options.timeout);
    }

    transfer->easy = loop.take_easy();
    CURL* easy = transfer->easy.get();
    if (!easy)
      return std::unexpected(
          make_error(HttpError::Kind::Builder, request.url, "curl_easy_init failed"));
    curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, transfer->error_buffer);
    curl_easy_setopt(easy, CURLOPT_PRIVATE, transfer.get());
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, header_callback);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, transfer.get());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, write_callback);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, transfer.get());
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, open_callback);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, &loop);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, close_callback);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, &loop);
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    // Fewer, larger reads and chunks for streamed replies; the handle keeps the buffer.
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, kReadBufferSize);
    if (options.ca_file) curl_easy_setopt(easy, CURLOPT_CAINFO, options.ca_file->c_str());
    // Our proxy choice, never libcurl's own reading of the environment.
    const auto proxy = options.proxies.proxy_for(scheme, host);
    curl_easy_setopt(easy, CURLOPT_PROXY, proxy ? proxy->c_str() : "");
    curl_easy_setopt(easy, CURLOPT_NOPROXY, "");

    curl_slist* list = nullptr;
    bool has_content_type = false;
    auto append = [&](const std::string& line) {
      if (curl_slist* grown = curl_slist_append(list, line.c_str())) list = grown;
    };
    for (const auto& [name, value] : request.headers) {
      if (text::ascii_iequals(name, "content-type")) has_content_type = true;
      append(value.empty() ? name + ";" : name + ": " + value);
    }
    append("Expect:");  // no 100-continue round trip for large bodies
    if (!has_content_type) append("Content-Type:");
    transfer->header_list.reset(list);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, list);

    transfer->request_body = std::move(request.body);
    const std::string method = request.method;
    if (method == "GET" && transfer->request_body.empty()) {
      curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else if (method == "HEAD") {
      curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else {
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(transfer->request_body.size()));
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, transfer->request_body.data());
      if (method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    return transfer;
  }

  static Task<std::expected<ClientResponse, HttpError>> run(std::shared_ptr<Impl> self,
                                                            ClientRequest request,
                                                            Clock::time_point started) {
    auto shard = self->shard_for(co_await asio::this_coro::executor);
    if (!shard) co_return std::unexpected(shard.error());
    auto& loop = **shard;
    co_return co_await on_shard(
        loop, exchange(std::move(self), std::move(*shard), std::move(request), started));
  }

  // On the shard's thread: starts the transfer and waits for its head.
  static Task<std::expected<ClientResponse, HttpError>> exchange(std::shared_ptr<Impl> self,
                                                                 std::shared_ptr<Loop> loop,
                                                                 ClientRequest request,
                                                                 Clock::time_point started) {
    auto prepared = self->prepare(request, *loop, started);
    if (!prepared) co_return std::unexpected(prepared.error());
    auto transfer = std::move(*prepared);
    loop->start(transfer);
    auto& t = *transfer;
    co_await t.wait_until([&t] { return t.head_ready || t.finished; }, true);
    if (!t.head_ready) {
      co_return std::unexpected(
          t.error.value_or(make_error(HttpError::Kind::Request, t.url, "no reply head")));
    }
    ClientResponse response;
    response.status = t.status;
    response.headers = std::move(t.headers);
    response.body = std::make_unique<TransferStream>(std::move(loop), std::move(transfer));
    co_return response;
  }
};

Task<std::expected<std::string, HttpError>> ClientResponse::read_all() {
  if (auto* stream = dynamic_cast<TransferStream*>(body.get()))
    co_return co_await stream->read_all();
  std::string whole;
  for (;;) {
    auto chunk = co_await body->next();
    if (!chunk) co_return std::unexpected(chunk.error());
    if (!*chunk) co_return whole;
    whole += **chunk;
  }
}

std::optional<std::chrono::nanoseconds> total_limit_seconds(std::uint64_t seconds) {
  constexpr auto kMax = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::nanoseconds::max()).count());
  if (seconds >= kMax) return std::nullopt;
  return std::chrono::seconds(seconds);
}

std::expected<HttpClient, HttpError> HttpClient::create(ClientOptions options) {
  global_init();
  auto impl = std::make_shared<Impl>();
  impl->options = std::move(options);
  return HttpClient(std::move(impl));
}

Task<std::expected<ClientResponse, HttpError>> HttpClient::send(ClientRequest request) const {
  return Impl::run(impl_, std::move(request), Clock::now());
}

const ClientOptions& HttpClient::options() const { return impl_->options; }

}  // namespace tarnwick::net
