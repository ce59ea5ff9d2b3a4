// TLS through OpenSSL against a real TLS peer: `openssl s_server` on a loopback port with a
// throw-away certificate made for the test, reached directly or through a CONNECT tunnel.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "net/http_client.h"
#include "net/runtime.h"

extern char** environ;

namespace tarnwick::net {
namespace {

using namespace std::chrono_literals;

Runtime& runtime() {
  static auto made = Runtime::create(2);
  return **made;
}

unsigned short free_port() {
  asio::io_context context;
  asio::ip::tcp::acceptor acceptor(context, {asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

bool accepts(unsigned short port) {
  asio::io_context context;
  asio::ip::tcp::socket socket(context);
  boost::system::error_code ec;
  socket.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  return !ec;
}

pid_t spawn(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int failed = posix_spawnp(&pid, argv[0], &quiet, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&quiet);
  return failed ? -1 : pid;
}

// A tunnelling proxy on 127.0.0.1: answers CONNECT with 200 and relays bytes both ways, or
// refuses every tunnel with `refusal`.
class TunnelProxy {
 public:
  explicit TunnelProxy(unsigned refusal = 0) : refusal_(refusal) {
    acceptor_.open(asio::ip::tcp::v4());
    acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    asio::co_spawn(context_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { context_.run(); });
  }
  ~TunnelProxy() {
    context_.stop();
    thread_.join();
  }
  std::string url(std::string_view credentials = "") const {
    return "http://" + std::string(credentials) +
           "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }
  // Each CONNECT's target and proxy-authorization.
  std::vector<std::pair<std::string, std::string>> tunnels() const {
    std::lock_guard lock(mutex_);
    return tunnels_;
  }

 private:
  using Socket = asio::ip::tcp::socket;
  static constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

  Task<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(kTuple);
      if (ec) co_return;
      asio::co_spawn(context_, serve(std::make_shared<Socket>(std::move(socket))), asio::detached);
    }
  }

  Task<void> serve(std::shared_ptr<Socket> client) {
    namespace http = boost::beast::http;
    boost::beast::flat_buffer buffer;
    http::request_parser<http::empty_body> parser;
    auto [ec, n] = co_await http::async_read_header(*client, buffer, parser, kTuple);
    if (ec) co_return;
    const std::string target(parser.get().target());
    {
      std::lock_guard lock(mutex_);
      tunnels_.emplace_back(target, std::string(parser.get()["proxy-authorization"]));
    }
    if (refusal_ != 0) {
      const std::string refused =
          "HTTP/1.1 " + std::to_string(refusal_) + " No\r\nContent-Length: 0\r\n\r\n";
      co_await asio::async_write(*client, asio::buffer(refused), kTuple);
      co_return;
    }
    const auto colon = target.rfind(':');
    auto remote = std::make_shared<Socket>(context_);
    auto [connect_error] = co_await remote->async_connect(
        {asio::ip::make_address(target.substr(0, colon)),
         static_cast<unsigned short>(std::stoi(target.substr(colon + 1)))},
        kTuple);
    if (connect_error) co_return;
    const std::string established = "HTTP/1.1 200 Connection established\r\n\r\n";
    co_await asio::async_write(*client, asio::buffer(established), kTuple);
    asio::co_spawn(context_, relay(client, remote), asio::detached);
    co_await relay(remote, client);
  }

  static Task<void> relay(std::shared_ptr<Socket> from, std::shared_ptr<Socket> to) {
    std::array<char, 16384> data;
    for (;;) {
      auto [ec, n] = co_await from->async_read_some(asio::buffer(data), kTuple);
      if (ec) break;
      auto [write_error, written] =
          co_await asio::async_write(*to, asio::buffer(data.data(), n), kTuple);
      if (write_error) break;
    }
    boost::system::error_code ignored;
    to->shutdown(Socket::shutdown_send, ignored);
  }

  unsigned refusal_;
  asio::io_context context_;
  asio::ip::tcp::acceptor acceptor_{context_};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> tunnels_;
};

class TlsPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("tarnwick-tls-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    cert_ = (dir_ / "cert.pem").string();
    const std::string key = (dir_ / "key.pem").string();
    const pid_t made = spawn({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                              key, "-out", cert_, "-days", "1", "-subj", "/CN=127.0.0.1", "-addext",
                              "subjectAltName=IP:127.0.0.1"});
    ASSERT_GT(made, 0);
    int status = 0;
    waitpid(made, &status, 0);
    ASSERT_EQ(status, 0) << "openssl req failed";
    port_ = free_port();
    server_ = spawn({"openssl", "s_server", "-quiet", "-www", "-accept",
                     "127.0.0.1:" + std::to_string(port_), "-cert", cert_, "-key", key});
    ASSERT_GT(server_, 0);
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!accepts(port_) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(accepts(port_));
  }
  void TearDown() override {
    if (server_ > 0) {
      kill(server_, SIGTERM);
      waitpid(server_, nullptr, 0);
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  std::expected<std::pair<unsigned, std::string>, HttpError> get(OutgoingOptions options,
                                                                 std::string host = "127.0.0.1",
                                                                 ProxySettings proxies = {}) {
    options.timeout = 10s;
    options.proxies = std::move(proxies);
    auto client = *HttpClient::create(std::move(options));
    OutgoingRequest request;
    request.url = "https://" + host + ":" + std::to_string(port_) + "/";
    return runtime().block_on(
        [&]() -> Task<std::expected<std::pair<unsigned, std::string>, HttpError>> {
          auto response = co_await client.send(request);
          if (!response) co_return std::unexpected(response.error());
          auto body = co_await response->read_all(SIZE_MAX);
          if (!body) co_return std::unexpected(body.error());
          co_return std::pair{response->status, std::move(*body)};
        }());
  }

  std::filesystem::path dir_;
  std::string cert_;
  unsigned short port_ = 0;
  pid_t server_ = -1;
};

TEST_F(TlsPeer, RefusesACertificateTheStoreDoesNotTrustAndTalksOverATrustedOne) {
  auto refused = get({});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, HttpError::Kind::Request);
  EXPECT_NE(refused.error().detail.find("certificate"), std::string::npos)
      << refused.error().detail;

  OutgoingOptions trusting;
  trusting.ca_file = cert_;
  auto reply = get(trusting);
  ASSERT_TRUE(reply) << http_error_debug(reply.error());
  EXPECT_EQ(reply->first, 200u);
  EXPECT_NE(reply->second.find("s_server"), std::string::npos);

  // Trusted, but issued for 127.0.0.1 only: another name for the same peer is refused.
  auto misnamed = get(trusting, "localhost");
  ASSERT_FALSE(misnamed);
  EXPECT_EQ(misnamed.error().kind, HttpError::Kind::Request);
}

// The certificates are read at the first https:// connection: a file that cannot be read fails
// that call, not the making of the client.
TEST_F(TlsPeer, AnUnreadableCertificateFileFailsTheFirstTlsCall) {
  OutgoingOptions unreadable;
  unreadable.ca_file = (dir_ / "missing.pem").string();
  ASSERT_TRUE(HttpClient::create(unreadable));
  auto failed = get(unreadable);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, HttpError::Kind::Builder);
  EXPECT_NE(failed.error().detail.find("cannot load the trusted certificates"), std::string::npos)
      << failed.error().detail;
}

TEST_F(TlsPeer, GoesThroughAConnectTunnelWithTheProxyCredentials) {
  TunnelProxy proxy;
  OutgoingOptions trusting;
  trusting.ca_file = cert_;
  ProxySettings via;
  via.https = proxy.url("user:secret@");
  auto reply = get(trusting, "127.0.0.1", via);
  ASSERT_TRUE(reply) << http_error_debug(reply.error());
  EXPECT_EQ(reply->first, 200u);
  EXPECT_NE(reply->second.find("s_server"), std::string::npos);
  const auto tunnels = proxy.tunnels();
  ASSERT_EQ(tunnels.size(), 1u);
  EXPECT_EQ(tunnels[0].first, "127.0.0.1:" + std::to_string(port_));
  EXPECT_EQ(tunnels[0].second, "Basic dXNlcjpzZWNyZXQ=");

  TunnelProxy refusing(407);
  via.https = refusing.url();
  auto refused = get(trusting, "127.0.0.1", via);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, HttpError::Kind::Request);
  EXPECT_NE(refused.error().detail.find("407"), std::string::npos) << refused.error().detail;
}

}  // namespace
}  // namespace tarnwick::net
