/*
 * Turns the process arguments into `Args`, or into a `ParseStop` that carries help, the version
 * line or a usage error together with its exit status. `Parser` walks argv from index 1 and hands
 * long options, bundled short flags and bare words to their handlers. An option that needs a value
 * but has none attached waits in `pending_` until the next bare word fills it, or until a later
 * option or the end of argv settles it through `react`. `react` records each value option at most
 * once in `matched_`, and `run` then fills `Args` from those matches or from the defaults.
 * `parse_args` copies the C argv, parses it, and writes any stop's text to the right stream,
 * styled only where `stream_wants_style` allows.
 */
#include "main/command_line.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "text/utf8.h"

namespace tarnwick::main {
namespace {

using text::decode_utf8;
using text::is_valid_utf8;
using text::lossy_utf8;

// Jaro similarity over code points.
double jaro(std::u32string_view a, std::u32string_view b) {
  if (a.empty() && b.empty()) return 1.0;
  if (a.empty() || b.empty()) return 0.0;
  // The match window is half the longer length minus one, never below zero; for "confg" against
  // "config" it is 6 / 2 - 1 = 2.
  std::size_t range = std::max(a.size(), b.size()) / 2;
  range = range > 0 ? range - 1 : 0;
  std::vector<bool> a_flags(a.size()), b_flags(b.size());
  std::size_t matches = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const std::size_t lo = i > range ? i - range : 0;
    const std::size_t hi = std::min(b.size(), i + range + 1);
    for (std::size_t j = lo; j < hi; ++j) {
      // Each character of `b` can be matched only once, and the first free equal character inside
      // the window is taken.
      if (!b_flags[j] && a[i] == b[j]) {
        a_flags[i] = b_flags[j] = true;
        ++matches;
        break;
      }
    }
  }
  // With no matches the transposition pass below would divide by zero.
  if (matches == 0) return 0.0;
  std::size_t transpositions = 0;
  // Walks the matched characters of both strings in order and counts the positions where they
  // differ. There are as many flagged characters in `b` as in `a`, so `j` never runs past the end.
  for (std::size_t i = 0, j = 0; i < a.size(); ++i) {
    if (!a_flags[i]) continue;
    while (!b_flags[j]) ++j;
    if (a[i] != b[j]) ++transpositions;
    ++j;
  }
  // Each transposition shows up as two mismatched positions, so the count is halved.
  transpositions /= 2;
  const double m = static_cast<double>(matches);
  // The score is the mean of three ratios. For "confg" against "config": 5 matches and 0
  // transpositions give (5/5 + 5/6 + 5/5) / 3 ≈ 0.94.
  return (m / static_cast<double>(a.size()) + m / static_cast<double>(b.size()) +
          static_cast<double>(matches - transpositions) / m) /
         3.0;
}

// The closest long option name above the similarity bar; on a tie the later one.
std::optional<std::size_t> similar_long(const Command& command, std::string_view name) {
  const std::u32string typed = text::utf8_code_points(name);
  std::optional<std::size_t> best;
  double best_score = 0.0;
  for (std::size_t i = 0; i < command.options.size(); ++i) {
    const double score = jaro(typed, text::utf8_code_points(command.options[i].long_name));
    // Only scores above 0.7 are suggested. Because of `>=`, a later option with an equal score
    // replaces an earlier one. For example, "--confg" scores about 0.94 against "config" and is
    // offered as the tip.
    if (score > 0.7 && (!best || score >= best_score)) {
      best = i;
      best_score = score;
    }
  }
  return best;
}

// The last component of the program path, as the usage line names it.
std::optional<std::string> program_file_name(std::string_view path) {
  std::optional<std::string_view> last;
  std::size_t pos = 0;
  // The `<=` also visits the empty part after a trailing slash. Empty parts and "." are skipped,
  // so "/usr/bin/./tarnwick/" yields "tarnwick".
  while (pos <= path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(pos, end - pos);
    if (!part.empty() && part != ".") last = part;
    pos = end + 1;
  }
  // A path with no usable part, such as "./", gives nothing. So do a last part of "..", which
  // names no file, and a last part that is not valid UTF-8.
  if (!last || *last == ".." || !is_valid_utf8(*last)) return std::nullopt;
  return std::string(*last);
}

// ---- the parser --------------------------------------------------------------------------------

class Parser {
 public:
  Parser(const Command& command, std::span<const std::string> argv)
      : command_(command), argv_(argv) {
    // Without a usable program name, the usage line falls back to the command's own name.
    if (!argv.empty()) bin_name_ = program_file_name(argv[0]).value_or("");
    if (bin_name_.empty()) bin_name_ = std::string(command.name);
  }

  std::expected<Args, ParseStop> run();

 private:
  using Stop = std::unexpected<ParseStop>;

  // An option that is still waiting for its value. Since `value_taken_` stops at one, `values`
  // never holds more than one entry.
  struct Pending {
    std::size_t option;
    std::vector<std::string> values;
  };

  std::optional<std::size_t> find_long(std::string_view name) const {
    for (std::size_t i = 0; i < command_.options.size(); ++i)
      if (command_.options[i].long_name == name) return i;
    return std::nullopt;
  }
  // A `short_name` of 0 means the option has no short form, so 0 never matches.
  std::optional<std::size_t> find_short(char32_t c) const {
    for (std::size_t i = 0; i < command_.options.size(); ++i)
      if (command_.options[i].short_name != 0 &&
          static_cast<char32_t>(command_.options[i].short_name) == c)
        return i;
    return std::nullopt;
  }

  std::expected<void, ParseStop> resolve_pending();
  std::expected<void, ParseStop> react(std::size_t option, std::vector<std::string> values);
  // Starts waiting for the option's value in the next argument, or takes the attached one.
  std::expected<void, ParseStop> option_value(std::size_t option,
                                              std::optional<std::string_view> attached);
  std::expected<void, ParseStop> parse_long(std::string_view arg);
  std::expected<void, ParseStop> parse_short(std::string_view arg);

  // "--config <CONFIG>" or "--help".
  std::string display(std::size_t option) const;
  StyledText usage() const;
  StyledText help() const;
  ParseStop error(StyledText message, std::optional<StyledText> usage_line) const;
  ParseStop unknown_argument(std::string arg, std::optional<std::size_t> suggestion) const;
  ParseStop unknown_long(const std::string& name) const;
  ParseStop value_required(std::size_t option) const;

  const Command& command_;
  std::span<const std::string> argv_;
  std::string bin_name_;
  std::optional<Pending> pending_;
  bool value_taken_ = false;  // the pending option already has its one value
  std::vector<std::pair<std::size_t, std::string>> matched_;  // in order of first match
};

// GCC 12 at -O2 and above reports a false overlap inside "literal" + std::string.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
// The long form is preferred when there is one, and value options get their value name appended.
std::string Parser::display(std::size_t option) const {
  const OptionSpec& spec = command_.options[option];
  std::string out;
  if (!spec.long_name.empty()) {
    out = "--" + std::string(spec.long_name);
  } else {
    out = "-";
    out += spec.short_name;
  }
  if (spec.action == OptionAction::Set) out += " <" + std::string(spec.value_name) + ">";
  return out;
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

StyledText Parser::usage() const {
  StyledText out;
  out.add("Usage:", Style::Header).add(" ").add(bin_name_, Style::Literal).add(" [OPTIONS]");
  return out;
}

// Each width mirrors exactly what the loop below prints: 2 for "-c", 2 for ", ", 2 plus the name
// for "--name", and 3 plus the value name for " <NAME>". "-c, --config <CONFIG>" is 2+2+8+9 = 21
// bytes.
StyledText Parser::help() const {
  std::vector<std::size_t> widths;  // of each option's entry
  std::size_t widest = 0;
  for (const OptionSpec& spec : command_.options) {
    std::size_t width = 0;
    if (spec.short_name != 0) width += 2;
    if (spec.short_name != 0 && !spec.long_name.empty()) width += 2;
    if (!spec.long_name.empty()) width += 2 + spec.long_name.size();
    if (spec.action == OptionAction::Set) width += 3 + spec.value_name.size();
    widths.push_back(width);
    widest = std::max(widest, width);
  }
  StyledText out;
  out.add(command_.about).add("\n\n");
  out.add(usage()).add("\n\n");
  out.add("Options:", Style::Header).add("\n");
  for (std::size_t i = 0; i < command_.options.size(); ++i) {
    const OptionSpec& spec = command_.options[i];
    out.add("  ");
    if (spec.short_name != 0) out.add(std::string("-") + spec.short_name, Style::Literal);
    if (spec.short_name != 0 && !spec.long_name.empty()) out.add(", ");
    if (!spec.long_name.empty()) out.add("--" + std::string(spec.long_name), Style::Literal);
    if (spec.action == OptionAction::Set) out.add(" <" + std::string(spec.value_name) + ">");
    // The padding brings every entry up to the widest one plus two spaces. "-h, --help" is 10
    // bytes, so it gets 21 - 10 + 2 = 13 spaces and the help texts line up.
    out.add(std::string(widest - widths[i] + 2, ' '));
    out.add(spec.help);
    if (spec.default_value) out.add(" [default: " + std::string(*spec.default_value) + "]");
    out.add("\n");
  }
  return out;
}

// Every error stop exits with status 2 on standard error and ends with the hint to run --help. The
// usage line appears only when one is passed.
ParseStop Parser::error(StyledText message, std::optional<StyledText> usage_line) const {
  ParseStop stop;
  stop.status = 2;
  stop.to_stderr = true;
  stop.output.add("error:", Style::Error).add(" ").add(message);
  if (usage_line) stop.output.add("\n\n").add(*usage_line);
  stop.output.add("\n\nFor more information, try '").add("--help", Style::Literal).add("'.\n");
  return stop;
}

ParseStop Parser::unknown_argument(std::string arg, std::optional<std::size_t> suggestion) const {
  StyledText message;
  message.add("unexpected argument '").add(arg, Style::Invalid).add("' found");
  if (suggestion) {
    message.add("\n\n  ")
        .add("tip:", Style::Valid)
        .add(" a similar argument exists: '")
        .add("--" + std::string(command_.options[*suggestion].long_name), Style::Literal)
        .add("'");
  }
  return error(std::move(message), usage());
}

ParseStop Parser::unknown_long(const std::string& name) const {
  return unknown_argument("--" + name, similar_long(command_, name));
}

ParseStop Parser::value_required(std::size_t option) const {
  StyledText message;
  message.add("a value is required for '")
      .add(display(option), Style::Literal)
      .add("' but none was supplied");
  return error(std::move(message), std::nullopt);
}

// The pending option is moved out and cleared before `react` runs. `react` itself calls
// `resolve_pending` first, so leaving it set would recurse forever. A pending option with no value
// reaches `react` with an empty list and becomes a "value is required" error.
std::expected<void, ParseStop> Parser::resolve_pending() {
  if (!pending_) return {};
  Pending pending = std::move(*pending_);
  pending_.reset();
  value_taken_ = false;
  return react(pending.option, std::move(pending.values));
}

std::expected<void, ParseStop> Parser::react(std::size_t option, std::vector<std::string> values) {
  // Any earlier option that is still waiting is settled first, so its error is reported before
  // anything about this option.
  if (auto resolved = resolve_pending(); !resolved) return resolved;
  const OptionSpec& spec = command_.options[option];
  switch (spec.action) {
    // Help and version stop the parse at once, whatever came before them, as long as the earlier
    // options were valid.
    case OptionAction::Help: {
      ParseStop stop;
      stop.output = help();
      return Stop(std::move(stop));
    }
    case OptionAction::Version: {
      ParseStop stop;
      stop.output.add(std::string(command_.name) + " " + std::string(command_.version) + "\n");
      return Stop(std::move(stop));
    }
    case OptionAction::Set:
      break;
  }
  // A value option that gets no value, such as a trailing "-c" or "-c" followed by another option,
  // stops here.
  if (values.empty()) return Stop(value_required(option));
  const auto earlier = std::find_if(matched_.begin(), matched_.end(),
                                    [&](const auto& entry) { return entry.first == option; });
  // A value option may appear only once, however it was spelled. "-c a --config b" fails on the
  // second occurrence.
  if (earlier != matched_.end()) {
    matched_.erase(earlier);
    StyledText message;
    message.add("the argument '")
        .add(display(option), Style::Invalid)
        .add("' cannot be used multiple times");
    return Stop(error(std::move(message), usage()));
  }
  // Only the first value counts, and the other paths never add more than one.
  std::string& value = values.front();
  // A path may hold any bytes but must not be empty, so "--config=" is reported as a missing
  // value.
  if (spec.value_kind == ValueKind::Path && value.empty()) return Stop(value_required(option));
  if (spec.value_kind == ValueKind::Text && !is_valid_utf8(value)) {
    return Stop(
        error(StyledText().add("invalid UTF-8 was detected in one or more arguments"), usage()));
  }
  matched_.emplace_back(option, std::move(value));
  return {};
}

std::expected<void, ParseStop> Parser::option_value(std::size_t option,
                                                    std::optional<std::string_view> attached) {
  // An attached value is final at once. With no attached value, any earlier waiting option is
  // settled and this one starts waiting. In "-c -l x", the `-l` settles `-c` with no value and the
  // parse stops there.
  if (attached) return react(option, {std::string(*attached)});
  if (auto resolved = resolve_pending(); !resolved) return resolved;
  pending_ = Pending{option, {}};
  value_taken_ = false;
  return {};
}

std::expected<void, ParseStop> Parser::parse_long(std::string_view arg) {
  // The name is split at the first '=', so "--config=a=b" gives the value "a=b".
  std::string_view name = arg.substr(2);
  std::optional<std::string_view> attached;
  if (const auto eq = name.find('='); eq != std::string_view::npos) {
    attached = name.substr(eq + 1);
    name = name.substr(0, eq);
  }
  // A name that is not valid UTF-8 cannot match any option and is reported as unknown, printed
  // lossily.
  const std::optional<std::size_t> option =
      is_valid_utf8(name) ? find_long(name) : std::optional<std::size_t>{};
  if (!option) {
    (void)resolve_pending();  // the unknown argument is the error worth reporting
    return Stop(unknown_long(lossy_utf8(name)));
  }
  const OptionSpec& spec = command_.options[*option];
  if (spec.action == OptionAction::Set) return option_value(*option, attached);
  // Flags never take a value, so "--help=x" is an error rather than a request for help.
  if (attached) {
    (void)resolve_pending();
    StyledText message;
    message.add("unexpected value '")
        .add(lossy_utf8(*attached), Style::Invalid)
        .add("' for '")
        .add(display(*option), Style::Literal)
        .add("' found; no more were expected");
    return Stop(error(std::move(message), usage()));
  }
  return react(*option, {});
}

// GCC 12 at -O2 and above reports a false overlap inside "literal" + std::string.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
// The argument is read one code point at a time, so several flags can share one dash, as in "-hV",
// where the first flag stops the parse.
std::expected<void, ParseStop> Parser::parse_short(std::string_view arg) {
  const std::string_view flags = arg.substr(1);
  for (std::size_t pos = 0; pos < flags.size();) {
    const text::Utf8Char d = decode_utf8(flags, pos);
    // Bytes that do not decode are reported together with the rest of the argument from that
    // point.
    if (!d.valid) {
      (void)resolve_pending();
      return Stop(unknown_argument("-" + lossy_utf8(flags.substr(pos)), std::nullopt));
    }
    const std::optional<std::size_t> option = find_short(d.code_point);
    if (!option) {
      (void)resolve_pending();
      return Stop(unknown_argument("-" + std::string(flags.substr(pos, d.length)), std::nullopt));
    }
    pos += d.length;
    if (command_.options[*option].action != OptionAction::Set) {
      if (auto reacted = react(*option, {}); !reacted) return reacted;
      continue;
    }
    // The rest of the argument is the value: -cVALUE, or -c=VALUE.
    std::optional<std::string_view> attached;
    if (pos < flags.size()) {
      attached = flags.substr(pos);
      // Only one leading '=' is stripped, so "-c==x" gives "=x" and "-c=" gives an empty value.
      if (attached->front() == '=') attached = attached->substr(1);
    }
    // A value option always ends the bundle, because everything after it has already become its
    // value.
    return option_value(*option, attached);
  }
  return {};
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

// Index 0 is the program path, already used for `bin_name_`.
std::expected<Args, ParseStop> Parser::run() {
  bool trailing = false;  // after "--" every argument is positional
  for (std::size_t i = 1; i < argv_.size(); ++i) {
    const std::string_view arg = argv_[i];
    if (!trailing) {
      if (arg == "--") {
        trailing = true;
        continue;
      }
      if (arg.starts_with("--")) {
        if (auto parsed = parse_long(arg); !parsed) return Stop(std::move(parsed.error()));
        continue;
      }
      // A lone "-" is not an option. It is treated like any other bare word below.
      if (arg.size() > 1 && arg.front() == '-') {
        if (auto parsed = parse_short(arg); !parsed) return Stop(std::move(parsed.error()));
        continue;
      }
      // A bare word fills a waiting option only if it has no value yet. A value that begins with
      // '-' has to be attached, because it would otherwise be parsed as an option.
      if (pending_ && !value_taken_) {
        pending_->values.emplace_back(arg);
        value_taken_ = true;
        continue;
      }
    }
    (void)resolve_pending();
    // The command takes no positional arguments. Any bare word that is not a pending value, and
    // anything after "--", is unexpected. A waiting option is settled first, but its result is
    // ignored. In "-c a b", `b` is the reported error.
    return Stop(unknown_argument(lossy_utf8(arg), std::nullopt));
  }
  // An option still waiting when the arguments run out, as in a trailing "-c", reports its missing
  // value.
  if (auto resolved = resolve_pending(); !resolved) return Stop(std::move(resolved.error()));

  Args args;
  // Each option takes its matched value or its default. The ids "config" and "log_level" select
  // the `Args` field to fill. `log_level` has no default, so it stays absent unless it was given.
  for (std::size_t i = 0; i < command_.options.size(); ++i) {
    const OptionSpec& spec = command_.options[i];
    const auto found = std::find_if(matched_.begin(), matched_.end(),
                                    [&](const auto& entry) { return entry.first == i; });
    std::optional<std::string> value;
    if (found != matched_.end())
      value = found->second;
    else if (spec.default_value)
      value = std::string(*spec.default_value);
    if (spec.id == "config" && value) args.config = *value;
    if (spec.id == "log_level") args.log_level = value;
  }
  return args;
}

bool env_set(const char* name) {
  const char* value = std::getenv(name);
  // A variable that is set but empty counts as unset.
  return value != nullptr && value[0] != '\0';
}

void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    // Writes cut short by a signal are retried. Any other failure, or a write of zero bytes, gives
    // up quietly.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nowhere left to report it
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

Command build_command() {
  Command command;
  command.name = "tarnwick";
  command.version = "0.1.0";
  command.about =
      "Local LLM preprocessor - guards the boundary between workspace and remote inference APIs";
  // Entries are in help order. Only `config` has a default, and it is a path. `log_level` is text,
  // and the help and version flags take no value.
  command.options = {
      {"config", 'c', "config", "CONFIG", "tarnwick.yaml", "Configuration file path",
       OptionAction::Set, ValueKind::Path},
      {"log_level", 'l', "log-level", "LOG_LEVEL", std::nullopt,
       "Log level (trace, debug, info, warn, error)", OptionAction::Set, ValueKind::Text},
      {"help", 'h', "help", "", std::nullopt, "Print help", OptionAction::Help, ValueKind::Text},
      {"version", 'V', "version", "", std::nullopt, "Print version", OptionAction::Version,
       ValueKind::Text},
  };
  return command;
}

std::expected<Args, ParseStop> parse_command_line(const Command& command,
                                                  std::span<const std::string> argv) {
  return Parser(command, argv).run();
}

// The checks run in order, and the first one that applies decides. A non-empty NO_COLOR wins over
// everything. Next, a CLICOLOR_FORCE that is non-empty and not "0" forces styling, even off a
// terminal. Then CLICOLOR set to exactly "0" turns it off. Anything that is not a terminal is
// unstyled.
bool stream_wants_style(int fd) {
  if (env_set("NO_COLOR")) return false;
  if (const char* force = std::getenv("CLICOLOR_FORCE");
      force != nullptr && force[0] != '\0' && std::string_view(force) != "0")
    return true;
  if (const char* clicolor = std::getenv("CLICOLOR");
      clicolor != nullptr && std::string_view(clicolor) == "0")
    return false;
  if (::isatty(fd) != 1) return false;
  const char* term = std::getenv("TERM");
  // A missing TERM or TERM=dumb still gives styling when CLICOLOR or CI is set to a non-empty
  // value.
  return (term != nullptr && std::string_view(term) != "dumb") || env_set("CLICOLOR") ||
         env_set("CI");
}

std::expected<Args, int> parse_args(int argc, const char* const* argv) {
  std::vector<std::string> args;
  // A negative `argc` reserves nothing and the loop adds no arguments.
  args.reserve(static_cast<std::size_t>(std::max(argc, 0)));
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i]);
  auto parsed = parse_command_line(build_command(), args);
  if (parsed) return std::move(*parsed);
  // Help and version go to standard output and errors to standard error, and styling is judged for
  // that one stream.
  const int fd = parsed.error().to_stderr ? STDERR_FILENO : STDOUT_FILENO;
  write_all(fd, parsed.error().output.render(stream_wants_style(fd)));
  return std::unexpected(parsed.error().status);
}

}  // namespace tarnwick::main
