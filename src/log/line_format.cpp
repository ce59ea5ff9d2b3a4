/*
 * Lays out one log line in a caller's fmt buffer: format_line writes time, padded level, optional
 * thread number, target and escaped message, with terminal colour codes when asked. Digits are
 * written by hand, and each thread keeps the time's date-to-minute prefix until the minute
 * changes. append_escaped copies the message in runs, checking eight bytes at a time, and escapes
 * only controls, DEL and C1 code points.
 */
#include "log/line_format.h"

#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "text/utf8.h"

namespace tarnwick::log {
namespace {

constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kReset = "\x1b[0m";

void append(fmt::memory_buffer& out, std::string_view text) {
  out.append(text.data(), text.data() + text.size());
}

// Zero-pads to width after any minus sign: 7 at width 2 gives 07, -5 at width 4 gives -0005. The
// magnitude is negated in unsigned arithmetic, so the most negative long long does not overflow.
void append_digits(fmt::memory_buffer& out, long long value, int width) {
  char digits[20];
  int n = 0;
  unsigned long long v = value < 0 ? 0ULL - static_cast<unsigned long long>(value)
                                   : static_cast<unsigned long long>(value);
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  if (value < 0) out.push_back('-');
  for (int pad = n; pad < width; ++pad) out.push_back('0');
  while (n > 0) out.push_back(digits[--n]);
}

struct LevelText {
  std::string_view text;
  std::string_view colour;
};

// Info and Warn carry a leading space so every level takes five columns; Error and any value
// outside the enumerators reach the last return.
LevelText level_text(Level level) {
  switch (level) {
    case Level::Trace:
      return {"TRACE", "\x1b[35m"};
    case Level::Debug:
      return {"DEBUG", "\x1b[34m"};
    case Level::Info:
      return {" INFO", "\x1b[32m"};
    case Level::Warn:
      return {" WARN", "\x1b[33m"};
    case Level::Error:
      break;
  }
  return {"ERROR", "\x1b[31m"};
}

// Starts at 2 because 1 is kept for the main thread.
std::atomic<unsigned> g_next_thread_number{2};

}  // namespace

void append_utc_date(fmt::memory_buffer& out, std::chrono::sys_days day) {
  const std::chrono::year_month_day ymd{day};
  append_digits(out, static_cast<int>(ymd.year()), 4);
  out.push_back('-');
  append_digits(out, static_cast<unsigned>(ymd.month()), 2);
  out.push_back('-');
  append_digits(out, static_cast<unsigned>(ymd.day()), 2);
}

void append_utc_time(fmt::memory_buffer& out, TimePoint time) {
  using namespace std::chrono;
  const long long micros = floor<microseconds>(time).time_since_epoch().count();
  // The date, hour and minute change rarely; each thread keeps them laid out.
  constexpr long long kMinute = 60'000'000LL;
  // Floor division, so times before the epoch fall into the earlier minute: micros = -1 gives
  // minute -1 and in_minute 59999999, printed as 59.999999.
  const long long minute = micros >= 0 ? micros / kMinute : (micros - kMinute + 1) / kMinute;
  thread_local long long cached_minute = std::numeric_limits<long long>::min();
  thread_local fmt::memory_buffer cached_prefix;  // "2026-12-14T10:24:"
  if (minute != cached_minute) {
    const auto start = sys_time<minutes>(minutes(minute));
    const auto day = floor<days>(start);
    const auto of_day = duration_cast<minutes>(start - day).count();
    cached_prefix.clear();
    append_utc_date(cached_prefix, day);
    cached_prefix.push_back('T');
    append_digits(cached_prefix, of_day / 60, 2);
    cached_prefix.push_back(':');
    append_digits(cached_prefix, of_day % 60, 2);
    cached_prefix.push_back(':');
    cached_minute = minute;
  }
  out.append(cached_prefix.data(), cached_prefix.data() + cached_prefix.size());
  const long long in_minute = micros - minute * kMinute;
  // Laid out as SS.ffffffZ, with the six fraction digits filled from index 8 down: 36123456
  // microseconds into the minute give 36.123456Z.
  char tail[10] = {'0', '0', '.', '0', '0', '0', '0', '0', '0', 'Z'};
  long long fraction = in_minute % 1'000'000LL;
  for (int i = 8; i >= 3; --i, fraction /= 10) tail[i] = static_cast<char>('0' + fraction % 10);
  const long long second = in_minute / 1'000'000LL;
  tail[0] = static_cast<char>('0' + second / 10);
  tail[1] = static_cast<char>('0' + second % 10);
  out.append(tail, tail + sizeof tail);
}

void append_escaped(fmt::memory_buffer& out, std::string_view message) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Bytes that need a closer look: the five escaped controls and everything outside ASCII.
  static constexpr auto kSpecial = [] {
    std::array<bool, 256> special{};
    for (unsigned char c : {0x07, 0x08, 0x0c, 0x1b, 0x7f}) special[c] = true;
    for (int c = 0x80; c < 0x100; ++c) special[static_cast<std::size_t>(c)] = true;
    return special;
  }();
  const auto* p = reinterpret_cast<const unsigned char*>(message.data());
  const std::size_t n = message.size();
  std::size_t run = 0;  // start of the bytes not yet copied
  std::size_t i = 0;
  const auto copy_run = [&] { out.append(message.data() + run, message.data() + i); };
  for (;;) {
    // Eight bytes at a time while none is a control, DEL or outside ASCII (tab and line feed
    // only send a word through the byte loop).
    while (i + 8 <= n) {
      std::uint64_t word;
      std::memcpy(&word, p + i, sizeof word);
      constexpr std::uint64_t kOnes = 0x0101010101010101ULL, kHigh = 0x8080808080808080ULL;
      // Any byte below 0x20 sets a high bit here, del does the same for a byte of 0x7F, and word
      // itself has it for bytes of 0x80 and above.
      const std::uint64_t below_space = (word - 0x20 * kOnes) & ~word;
      const std::uint64_t x = word ^ (0x7F * kOnes);
      const std::uint64_t del = (x - kOnes) & ~x;
      if (((word | below_space | del) & kHigh) != 0) break;
      i += 8;
    }
    while (i < n && !kSpecial[p[i]]) ++i;
    if (i == n) break;
    const unsigned char c = p[i];
    // Below 0x80 only the five listed controls get here; each becomes \x and two lower-case hex
    // digits.
    if (c < 0x80) {
      copy_run();
      const char escape[] = {'\\', 'x', kHex[c >> 4], kHex[c & 0xF]};
      out.append(escape, escape + sizeof escape);
      run = ++i;
      continue;
    }
    const text::Utf8Char decoded = text::decode_utf8(message, i);
    // An ill-formed sequence becomes one replacement character and is skipped by the length the
    // decoder reports.
    if (!decoded.valid) {
      copy_run();
      append(out, text::kReplacementCharacter);
      run = i += decoded.length;
    } else if (decoded.code_point <= 0x9F) {
      copy_run();
      const unsigned char code = p[i + 1];
      const char escape[] = {'\\', 'u', '{', kHex[code >> 4], kHex[code & 0xF], '}'};
      out.append(escape, escape + sizeof escape);
      run = i += 2;
    } else {
      i += decoded.length;
    }
  }
  // Flushes the run after the last escape, or the whole message when nothing needed escaping.
  copy_run();
}

void format_line(fmt::memory_buffer& out, const LineStyle& style, TimePoint time, Level level,
                 std::string_view target, std::string_view message) {
  const LevelText lt = level_text(level);
  if (style.colour) {
    append(out, kDim);
    append_utc_time(out, time);
    append(out, kReset);
    out.push_back(' ');
    append(out, lt.colour);
    append(out, lt.text);
    append(out, kReset);
  } else {
    append_utc_time(out, time);
    out.push_back(' ');
    append(out, lt.text);
  }
  out.push_back(' ');
  // Padded to two digits, so thread 1 shows as ThreadId(01); larger numbers just grow.
  if (style.thread_number) {
    append(out, "ThreadId(");
    append_digits(out, current_thread_number(), 2);
    append(out, ") ");
  }
  if (style.colour) {
    append(out, kDim);
    append(out, target);
    append(out, kReset);
    append(out, kDim);
    out.push_back(':');
    append(out, kReset);
  } else {
    append(out, target);
    out.push_back(':');
  }
  out.push_back(' ');
  append_escaped(out, message);
  out.push_back('\n');
}

bool colour_from_environment() {
  const char* value = std::getenv("NO_COLOR");
  if (value == nullptr || *value == '\0') return true;
  return !text::is_valid_utf8(value);
}

unsigned current_thread_number() noexcept {
  thread_local unsigned number = 0;
  // Zero marks a thread not yet numbered; the thread whose id equals the process id takes 1, any
  // other the next counter value. Relaxed order suffices, as only distinct values matter.
  if (number == 0)
    number =
        gettid() == getpid() ? 1 : g_next_thread_number.fetch_add(1, std::memory_order_relaxed);
  return number;
}

}  // namespace tarnwick::log
