// An in-process listener on 127.0.0.1:0 over one io_context run by a few threads, for the server
// tests; given no workers, the listener puts each connection on a strand.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net/asio.h"
#include "server/listener.h"

namespace tarnwick::testing {

class TestServer {
 public:
  explicit TestServer(std::shared_ptr<net::Handler> handler, server::ConnectionLimits limits = {},
                      int threads = 2)
      : acceptor_(net::asio::make_strand(context_), {net::asio::ip::make_address("127.0.0.1"), 0}) {
    port_ = acceptor_.local_endpoint().port();
    // The accept loop and the close in the destructor both run on the acceptor's strand: the
    // loop reads the acceptor's state after every accept.
    net::asio::co_spawn(acceptor_.get_executor(),
                        server::serve(acceptor_, std::move(handler), limits),
                        [](std::exception_ptr, std::error_code) {});
    for (int i = 0; i < threads; ++i) {
      threads_.emplace_back([this] {
        context_.run();
        ++finished_;
      });
    }
  }

  // Lets the connections end on their own (clients are closed by now), then stops.
  ~TestServer() {
    net::asio::post(acceptor_.get_executor(), [this] { acceptor_.close(); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (finished_ < static_cast<int>(threads_.size()) &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    context_.stop();
    for (auto& t : threads_) t.join();
  }

  unsigned short port() const { return port_; }
  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  net::asio::io_context& context() { return context_; }

 private:
  net::asio::io_context context_;
  net::asio::ip::tcp::acceptor acceptor_;
  unsigned short port_ = 0;
  std::vector<std::thread> threads_;
  std::atomic<int> finished_{0};
};

}  // namespace tarnwick::testing
