// The layout of one log line: UTC time, level, the thread number (console only), target, message.
//   2026-12-14T10:24:36.123456Z  INFO ThreadId(01) tarnwick: Starting TARNWICK v0.1.0
// With colour the time and the target are dim and the level has its colour.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <string_view>

#include "log/clock.h"
#include "log/log.h"

namespace tarnwick::log {

struct LineStyle {
  bool colour = false;
  bool thread_number = false;
};

// Appends the whole line, line feed included.
void format_line(fmt::memory_buffer& out, const LineStyle& style, TimePoint time, Level level,
                 std::string_view target, std::string_view message);

// 2026-12-14T10:24:36.123456Z
void append_utc_time(fmt::memory_buffer& out, TimePoint time);
// 2026-12-14
void append_utc_date(fmt::memory_buffer& out, std::chrono::sys_days day);

// Writes BEL, BS, FF, ESC and DEL as \x07, \x08, \x0c, \x1b, \x7f and U+0080 to U+009F as
// \u{80} to \u{9f}, so logged client text cannot drive a terminal. Bytes that are no UTF-8 become
// U+FFFD, one for each maximal ill-formed sequence.
void append_escaped(fmt::memory_buffer& out, std::string_view message);

// Colour is on unless NO_COLOR holds a non-empty value that is valid UTF-8; read on every call.
bool colour_from_environment();

// This thread's number in the order threads first asked; the main thread is always 1.
unsigned current_thread_number() noexcept;

}  // namespace tarnwick::log
