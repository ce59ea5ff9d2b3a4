/*
 * Turns an HttpError into text in two forms. The display form is a one-line message built from a
 * fixed phrase per kind. The debug form names the kind and quotes each field that is set. Both
 * show the URL only through url_display, and only the debug form includes detail and cause.
 */
#include "net/http_error.h"

#include "net/url_display.h"
#include "text/debug_form.h"

namespace tarnwick::net {
namespace {

std::string_view kind_text(HttpError::Kind kind) {
  switch (kind) {
    case HttpError::Kind::Builder:
      return "builder error";
    case HttpError::Kind::Request:
      return "error sending request";
    case HttpError::Kind::Timeout:
      return "operation timed out";
    case HttpError::Kind::Body:
      return "error reading a body from connection";
    case HttpError::Kind::Decode:
      return "error decoding response body";
    case HttpError::Kind::TooLarge:
      // This phrase ends mid-sentence on purpose: http_error_display appends the limit, so a limit
      // of 1024 reads "body exceeded the limit of 1024 bytes".
      return "body exceeded the limit of ";
  }
  // Reached only for a value outside the enumerators (an integer cast to Kind), which then reads
  // as a Request failure.
  return "error sending request";
}

std::string_view kind_name(HttpError::Kind kind) {
  switch (kind) {
    case HttpError::Kind::Builder:
      return "Builder";
    case HttpError::Kind::Request:
      return "Request";
    case HttpError::Kind::Timeout:
      return "Timeout";
    case HttpError::Kind::Body:
      return "Body";
    case HttpError::Kind::Decode:
      return "Decode";
    case HttpError::Kind::TooLarge:
      return "TooLarge";
  }
  // The same fallback as kind_text, so both forms agree on an out-of-range kind.
  return "Request";
}

}  // namespace

std::string http_error_display(const HttpError& error) {
  std::string out(kind_text(error.kind));
  if (error.kind == HttpError::Kind::TooLarge) out += std::to_string(error.limit) + " bytes";
  // With an empty url the message stops after the kind's phrase.
  if (!error.url.empty()) out += " for url (" + url_display(error.url) + ")";
  return out;
}

std::string http_error_debug(const HttpError& error) {
  std::string out = "HttpError { kind: ";
  out += kind_name(error.kind);
  if (!error.url.empty()) {
    out += ", url: ";
    text::append_debug_quoted(url_display(error.url), out);
  }
  if (!error.detail.empty()) {
    out += ", detail: ";
    text::append_debug_quoted(error.detail, out);
  }
  // Unlike url and detail, an engaged but empty cause is still printed, as an empty quoted string.
  if (error.cause) {
    out += ", cause: ";
    text::append_debug_quoted(*error.cause, out);
  }
  out += " }";
  return out;
}

}  // namespace tarnwick::net
