// The parts of an absolute URL that the outgoing client and the proxy selection need.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::net {

struct Url {
  std::string scheme;  // lower case
  std::string user;    // percent-decoded; empty without user information
  std::string password;
  bool has_credentials = false;
  std::string host;  // as written; an IPv6 literal keeps its brackets
  std::optional<std::uint16_t> port;
  std::string path_and_query;  // from the first '/' or '?'; empty when neither; no fragment
};

// Reads `scheme://[user[:password]@]host[:port][/path][?query][#fragment]`. Fails with a short
// reason on anything else, and on spaces or control bytes anywhere in it.
[[nodiscard]] std::expected<Url, std::string> parse_url(std::string_view text);

// The host without IPv6 brackets: what a resolver, SNI and certificate checks take.
std::string_view bare_host(std::string_view host);

// The standard base64 form of `bytes`, with padding.
std::string base64(std::string_view bytes);

}  // namespace tarnwick::net
