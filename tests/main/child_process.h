// Runs the built tarnwick binary as a child process for end-to-end tests: its own argv[0],
// working directory and environment, standard output and error captured through pipes, every wait
// bounded, and the child killed when the handle goes away.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace tarnwick::testing {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct ChildResult {
  bool exited = false;  // false: killed after the time-out
  int status = -1;      // exit status when `exited`
  std::string out;
  std::string err;
};

// Where the child's standard output and error go.
enum class Output {
  Pipes,     // one pipe each, read by the test
  Terminal,  // both on one pseudo-terminal (raw mode), read as standard output
  Broken,    // standard output is a pipe whose reading end is already closed
};

class Child {
 public:
  // Starts `binary` with `args` (args[0] is what the child sees as its program path) in `cwd`,
  // with exactly the environment `env` ("NAME=value" entries).
  Child(const std::string& binary, const std::vector<std::string>& args,
        const std::filesystem::path& cwd, const std::vector<std::string>& env,
        Output output = Output::Pipes) {
    int out_pipe[2], err_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe2 failed");
    if (output == Output::Terminal) {
      const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
      if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0)
        throw std::runtime_error("no pseudo-terminal");
      const int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
      termios mode{};
      ::tcgetattr(slave, &mode);
      ::cfmakeraw(&mode);
      ::tcsetattr(slave, TCSANOW, &mode);
      ::close(out_pipe[0]);
      ::close(out_pipe[1]);
      out_pipe[0] = master;
      out_pipe[1] = slave;
      ::close(err_pipe[1]);
      err_pipe[1] = ::dup(slave);
    } else if (output == Output::Broken) {
      ::close(out_pipe[0]);
      out_pipe[0] = -1;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    std::vector<char*> argv, envp;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    const int rc =
        ::posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    out_fd_ = out_pipe[0];
    err_fd_ = err_pipe[0];
    if (rc != 0) {
      pid_ = -1;
      throw std::runtime_error("posix_spawn failed: " + std::to_string(rc));
    }
  }
  ~Child() {
    kill();
    if (out_fd_ >= 0) ::close(out_fd_);
    if (err_fd_ >= 0) ::close(err_fd_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  const std::string& out() const { return out_; }
  pid_t pid() const { return pid_; }

  // Whether the child has not ended yet (an ended child is reaped here; `wait` still reports it).
  bool running() {
    if (pid_ <= 0 || ended_) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      ended_ = true;
      ended_status_ = status;
    }
    return !ended_;
  }
  const std::string& err() const { return err_; }

  // Reads output until `done` holds for (stdout, stderr), both streams end, or the time-out.
  bool read_until(const std::function<bool(const std::string&, const std::string&)>& done,
                  std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (!done(out_, err_)) {
      if (out_fd_ < 0 && err_fd_ < 0) return false;
      if (!poll_once(deadline)) return done(out_, err_);
    }
    return true;
  }

  // Waits for the child to end, reading all its output; kills it after `timeout`.
  ChildResult wait(std::chrono::milliseconds timeout = 20s) {
    const auto deadline = Clock::now() + timeout;
    while ((out_fd_ >= 0 || err_fd_ >= 0) && poll_once(deadline)) {
    }
    ChildResult result;
    while (pid_ > 0) {
      int status = ended_status_;
      const pid_t r = ended_ ? pid_ : ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        pid_ = -1;
        result.exited = WIFEXITED(status);
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
        break;
      }
      if (Clock::now() >= deadline) {
        kill();
        break;
      }
      ::usleep(2000);
    }
    result.out = out_;
    result.err = err_;
    return result;
  }

  void kill() {
    if (pid_ <= 0) return;
    if (!ended_) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    pid_ = -1;
  }

 private:
  // One poll round; false once the deadline has passed.
  bool poll_once(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left <= 0ms) return false;
    pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
    const int n = ::poll(fds, 2, static_cast<int>(std::min<long long>(left.count(), 100)));
    if (n <= 0) return Clock::now() < deadline;
    drain(fds[0], out_fd_, out_);
    drain(fds[1], err_fd_, err_);
    return true;
  }
  static void drain(const pollfd& p, int& fd, std::string& into) {
    if (fd < 0 || (p.revents & (POLLIN | POLLHUP | POLLERR)) == 0) return;
    char buffer[4096];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      into.append(buffer, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      return;
    } else {  // end of the pipe; a terminal whose other side closed reads as EIO
      ::close(fd);
      fd = -1;
    }
  }

  pid_t pid_ = -1;
  bool ended_ = false;  // reaped by `running`
  int ended_status_ = 0;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::string out_;
  std::string err_;
};

// The environment the tests give the proxy: a per-user configuration folder that holds nothing,
// no proxy variables, and the sanitizer settings of the test run.
inline std::vector<std::string> child_env(const std::filesystem::path& home,
                                          const std::vector<std::string>& extra = {}) {
  std::vector<std::string> env = {
      "PATH=/usr/bin:/bin",
      "HOME=" + home.string(),
      "XDG_CONFIG_HOME=" + (home / ".config").string(),
      "TERM=xterm-256color",
  };
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
    if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// A port on 127.0.0.1 that was free a moment ago (the kernel's pick for port 0).
inline unsigned short free_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("no free port");
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

// A listening socket on 127.0.0.1 that keeps its port busy while it lives.
class BusyPort {
 public:
  BusyPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 1) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      throw std::runtime_error("cannot listen on 127.0.0.1");
    port_ = ntohs(addr.sin_port);
  }
  ~BusyPort() { ::close(fd_); }
  BusyPort(const BusyPort&) = delete;
  BusyPort& operator=(const BusyPort&) = delete;
  unsigned short port() const { return port_; }

 private:
  int fd_ = -1;
  unsigned short port_ = 0;
};

// Whether something accepts connections on 127.0.0.1:`port` within `timeout`.
inline bool wait_until_listening(unsigned short port, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (ok) return true;
    ::usleep(20000);
  }
  return false;
}

}  // namespace tarnwick::testing
