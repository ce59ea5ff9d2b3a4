/*
 * Maps each AppErrorKind to a name, a message prefix, a code and a status through one table
 * indexed by the kind's underlying value. Rendering checks the possible causes in a fixed order:
 * plain message, then config, HTTP, JSON and IO. The display form is the prefix followed by the
 * first cause present. The debug form is the kind name with that cause in parentheses.
 */
#include "error/app_error.h"

#include <array>

#include "text/debug_form.h"

namespace tarnwick::error {
namespace {

struct KindRow {
  std::string_view name;
  std::string_view prefix;
  std::string_view code;
  unsigned status;
};

// row() uses the kind's underlying value as the index, so row i must describe the enumerator whose
// value is i.
constexpr std::array<KindRow, 12> kKinds = {{
    {"Config", "Configuration error: ", "CONFIG_ERROR", 500},
    {"Http", "HTTP request error: ", "HTTP_ERROR", 502},
    {"Json", "JSON error: ", "JSON_ERROR", 400},
    {"Llm", "LLM inference error: ", "LLM_ERROR", 502},
    {"Intent", "Intent classification error: ", "INTENT_ERROR", 500},
    {"Image", "Image processing error: ", "IMAGE_ERROR", 422},
    {"Io", "IO error: ", "IO_ERROR", 500},
    {"Timeout", "Timeout error: ", "TIMEOUT_ERROR", 504},
    {"InvalidRequest", "Invalid request: ", "INVALID_REQUEST", 400},
    {"Upstream", "Upstream error: ", "UPSTREAM_ERROR", 502},
    {"Routing", "Routing error: ", "ROUTING_ERROR", 500},
    {"ToolExecution", "Tool execution error: ", "TOOL_EXECUTION_ERROR", 500},
}};

// `kind` must have a value from 0 to 11.
const KindRow& row(AppErrorKind kind) { return kKinds[static_cast<std::size_t>(kind)]; }

}  // namespace

std::string_view app_error_kind_name(AppErrorKind kind) { return row(kind).name; }
std::string_view app_error_prefix(AppErrorKind kind) { return row(kind).prefix; }
std::string_view app_error_code(AppErrorKind kind) { return row(kind).code; }
unsigned app_error_status(AppErrorKind kind) { return row(kind).status; }

// When no cause is present, the result is the prefix alone.
std::string app_error_display(const AppError& error) {
  std::string out(app_error_prefix(error.kind()));
  if (const auto* m = error.message())
    out += *m;
  else if (const auto* c = error.config_error())
    out += config::config_error_display(*c);
  else if (const auto* h = error.http_cause())
    out += h->display;
  else if (const auto* j = error.json_error())
    out += wire::json_error_display(*j);
  else if (const auto* io = error.io_error())
    out += sys::io_error_display(*io);
  return out;
}

// A plain message is debug-quoted, while every other cause supplies its own debug text.
std::string app_error_debug(const AppError& error) {
  std::string out(app_error_kind_name(error.kind()));
  out += '(';
  if (const auto* m = error.message())
    text::append_debug_quoted(*m, out);
  else if (const auto* c = error.config_error())
    out += config::config_error_debug(*c);
  else if (const auto* h = error.http_cause())
    out += h->debug;
  else if (const auto* j = error.json_error())
    out += wire::json_error_debug(*j);
  else if (const auto* io = error.io_error())
    out += sys::io_error_debug(*io);
  out += ')';
  return out;
}

// A plain message is not a structured source, so an error that has only a message gives monostate.
ErrorSource app_error_source(const AppError& error) {
  if (const auto* c = error.config_error()) return c;
  if (const auto* h = error.http_cause()) return h;
  if (const auto* j = error.json_error()) return j;
  if (const auto* io = error.io_error()) return io;
  return std::monostate{};
}

}  // namespace tarnwick::error
