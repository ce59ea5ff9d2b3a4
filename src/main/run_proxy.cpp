#include "main/run_proxy.h"

#include <malloc.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <exception>
#include <optional>
#include <utility>

#include "config/load_config.h"
#include "log/log.h"
#include "main/command_line.h"
#include "main/init_logging.h"
#include "server/proxy_server.h"
#include "text/debug_form.h"

namespace tarnwick::main {
namespace {

constexpr const char* kTarget = "tarnwick";

void write_stderr(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Serves until the server fails. The runtime hands results back by value, so the failure
// travels in an optional.
net::Task<std::optional<server::RunFailure>> serve(server::ProxyServer server) {
  co_return co_await std::move(server).run();
}

}  // namespace

std::string path_debug_form(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "\"";
  const auto* s = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const auto n = static_cast<int32_t>(bytes.size());
  int32_t i = 0;
  while (i < n) {
    // The longest valid run goes through the text helper without its quotes.
    int32_t end = i;
    while (end < n) {
      int32_t next = end;
      UChar32 c;
      U8_NEXT(s, next, n, c);
      if (c < 0) break;
      end = next;
    }
    if (end > i) {
      const std::string quoted = text::debug_quoted(
          bytes.substr(static_cast<std::size_t>(i), static_cast<std::size_t>(end - i)));
      out.append(quoted, 1, quoted.size() - 2);
      i = end;
      continue;
    }
    // An invalid sequence: each byte of its maximal prefix as \xNN.
    int32_t next = i;
    UChar32 c;
    U8_NEXT(s, next, n, c);
    for (; i < next; ++i) {
      out += "\\x";
      out += kHex[s[i] >> 4];
      out += kHex[s[i] & 0xF];
    }
  }
  out += '"';
  return out;
}

std::string main_error_debug(const MainError& error) {
  if (const auto* config_error = std::get_if<config::ConfigError>(&error))
    return config::config_error_debug(*config_error);
  return error::app_error_debug(std::get<error::AppError>(error));
}

std::expected<void, MainOutcome> run_proxy(net::Runtime& runtime, int argc,
                                           const char* const* argv) {
  auto args = parse_args(argc, argv);
  if (!args) return std::unexpected(ProcessStop{args.error(), {}});

  auto config = config::load_config(args->config.native());
  if (!config) return std::unexpected(MainError(std::move(config.error())));

  const std::optional<std::string_view> log_level =
      args->log_level ? std::optional<std::string_view>(*args->log_level) : std::nullopt;
  auto guard = init_logging(log_level, *config);
  if (!guard) return std::unexpected(ProcessStop{101, guard.error().message + "\n"});

  TW_INFO(kTarget, "Starting TARNWICK v0.1.0");
  TW_INFO(kTarget, "Configuration loaded from: {}", path_debug_form(args->config.native()));

  auto server = server::ProxyServer::create(std::move(*config));
  if (!server) return std::unexpected(MainError(std::move(server.error())));

  // The accept loop runs here on the calling thread, the connections on the workers.
  server->workers = runtime.worker_executors();
  std::optional<server::RunFailure> failure = runtime.block_on(serve(std::move(*server)));
  if (!failure) return {};
  if (failure->state_copy_failed)
    return std::unexpected(ProcessStop{
        101, "Failed to clone pipeline: " + error::app_error_debug(failure->error) + "\n"});
  return std::unexpected(MainError(std::move(failure->error)));
}

int run_main(int argc, const char* const* argv) {
  // A reader that went away costs the output, never the process: help piped into a closed pipe
  // still ends with its own status, and the server's writes see EPIPE instead of a signal.
  std::signal(SIGPIPE, SIG_IGN);
  // A block of a megabyte or more (a large body, its record, its written form) is a mapping of
  // its own that goes back to the system when freed; a fixed threshold keeps the allocator from
  // raising it after the first such free and keeping later ones. Below it, each arena keeps up
  // to 4 MiB free at its top, so that the small blocks of steady load are not given back and
  // taken again (each give-back flushes the address mappings on every CPU the process runs on).
  mallopt(M_MMAP_THRESHOLD, 1024 * 1024);
  mallopt(M_TRIM_THRESHOLD, 4 * 1024 * 1024);
  auto runtime = net::Runtime::create();
  if (!runtime) {
    write_stderr("Failed building the Runtime: " + sys::io_error_debug(runtime.error()) + "\n");
    return 101;
  }
  std::expected<void, MainOutcome> outcome;
  try {
    outcome = run_proxy(**runtime, argc, argv);
  } catch (const std::exception& e) {
    // Nothing should throw this far; if it does, end as a fatal stop rather than an abort.
    outcome =
        std::unexpected(ProcessStop{101, std::string("main task failed: ") + e.what() + "\n"});
  }
  runtime->reset();  // the workers end before anything is reported
  if (outcome) return 0;
  if (auto* stop = std::get_if<ProcessStop>(&outcome.error())) {
    write_stderr(stop->report);
    return stop->status;
  }
  write_stderr("Error: " + main_error_debug(std::get<MainError>(outcome.error())) + "\n");
  return 1;
}

}  // namespace tarnwick::main
