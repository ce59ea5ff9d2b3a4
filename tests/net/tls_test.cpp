// TLS through OpenSSL against a real TLS peer: `openssl s_server` on a loopback port with a
// certificate made for the test.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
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

  std::expected<std::pair<unsigned, std::string>, HttpError> get(ClientOptions options) {
    options.timeout = 10s;
    options.proxies = {};
    auto client = *HttpClient::create(std::move(options));
    ClientRequest request;
    request.url = "https://127.0.0.1:" + std::to_string(port_) + "/";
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

  ClientOptions trusting;
  trusting.ca_file = cert_;
  auto reply = get(trusting);
  ASSERT_TRUE(reply) << http_error_debug(reply.error());
  EXPECT_EQ(reply->first, 200u);
  EXPECT_NE(reply->second.find("s_server"), std::string::npos);
}

}  // namespace
}  // namespace tarnwick::net
