/*
 * Keeps text as a list of (text, style) runs and merges each added piece into the last run when
 * the styles match. Rendering therefore writes one code and one reset per run rather than per
 * piece: plain() joins the run texts, and ansi() wraps every run that is not Plain.
 */
#include "main/styled_text.h"

namespace tarnwick::main {
namespace {

std::string_view codes(Style style) {
  switch (style) {
    case Style::Plain:
      return "";
    case Style::Header:
      return "\x1b[1m\x1b[4m";
    case Style::Error:
      return "\x1b[1m\x1b[31m";
    case Style::Literal:
      return "\x1b[1m";
    case Style::Invalid:
      return "\x1b[1m\x1b[33m";
    case Style::Valid:
      return "\x1b[32m";
  }
  return "";
}

}  // namespace

StyledText& StyledText::add(std::string_view text, Style style) {
  // Empty pieces add no run, so a styled run never renders as bare codes around nothing.
  if (text.empty()) return *this;
  if (!runs_.empty() && runs_.back().second == style)
    runs_.back().first.append(text);
  else
    runs_.emplace_back(std::string(text), style);
  return *this;
}

StyledText& StyledText::add(const StyledText& other) {
  for (const auto& [text, style] : other.runs_) add(text, style);
  return *this;
}

std::string StyledText::plain() const {
  std::string out;
  for (const auto& run : runs_) out += run.first;
  return out;
}

std::string StyledText::ansi() const {
  std::string out;
  for (const auto& [text, style] : runs_) {
    if (style == Style::Plain) {
      out += text;
    } else {
      out += codes(style);
      out += text;
      out += "\x1b[0m";
    }
  }
  return out;
}

}  // namespace tarnwick::main
