/*
 * Maps an HTTP status code to its registered reason phrase by binary search in a constant table
 * sorted by code. A code absent from the table, including an unassigned one inside a known class
 * such as 306 or 418, yields nullopt, so callers must supply their own fallback.
 */
#include "net/reason_phrase.h"

#include <algorithm>

namespace tarnwick::net {
namespace {

// The phrase views a string literal with static storage, so the view reason_phrase returns stays
// valid for the whole program.
struct Entry {
  unsigned code;
  std::string_view phrase;
};

// In ascending order of code. Without a source named: RFC 9110.
constexpr Entry kPhrases[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},   // RFC 2518
    {103, "Early Hints"},  // RFC 8297
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},      // RFC 4918
    {208, "Already Reported"},  // RFC 5842
    {226, "IM Used"},           // RFC 3229
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Content Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Content"},
    {423, "Locked"},             // RFC 4918
    {424, "Failed Dependency"},  // RFC 4918
    {425, "Too Early"},          // RFC 8470
    {426, "Upgrade Required"},
    {428, "Precondition Required"},            // RFC 6585
    {429, "Too Many Requests"},                // RFC 6585
    {431, "Request Header Fields Too Large"},  // RFC 6585
    {451, "Unavailable For Legal Reasons"},    // RFC 7725
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},          // RFC 2295
    {507, "Insufficient Storage"},             // RFC 4918
    {508, "Loop Detected"},                    // RFC 5842
    {510, "Not Extended"},                     // RFC 2774, obsoleted but still registered
    {511, "Network Authentication Required"},  // RFC 6585
};

}  // namespace

// lower_bound relies on the table's ascending order. An entry added out of order would make
// lookups for some present codes return nullopt.
std::optional<std::string_view> reason_phrase(unsigned status) {
  const auto* it = std::lower_bound(std::begin(kPhrases), std::end(kPhrases), status,
                                    [](const Entry& e, unsigned code) { return e.code < code; });
  // lower_bound gives the first entry whose code is not below status. For 306 that is 307, whose
  // code differs, so the result is nullopt; for 600 it is the end.
  if (it == std::end(kPhrases) || it->code != status) return std::nullopt;
  return it->phrase;
}

}  // namespace tarnwick::net
