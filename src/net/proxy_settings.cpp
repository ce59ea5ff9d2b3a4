/*
 * Builds proxy settings from an environment lookup and answers, per target, which proxy URL to
 * use. from_lookup keeps only proxy values that parse as URLs and splits NO_PROXY into trimmed,
 * lower-case entries. proxy_for picks a proxy by scheme and then asks bypasses. bypasses tries
 * each NO_PROXY entry first as an address or network and otherwise as a domain suffix.
 */
#include "net/proxy_settings.h"

#include <arpa/inet.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "net/url.h"
#include "text/ascii.h"

namespace tarnwick::net {
namespace {

// A proxy value is used only when it reads as a URL; a bare "host:port" means http.
std::optional<std::string> proxy_url(std::optional<std::string> value) {
  if (!value || value->empty()) return std::nullopt;
  std::string text = *value;
  if (text.find("://") == std::string::npos) text = "http://" + text;
  if (!parse_url(text)) return std::nullopt;
  return text;
}

struct IpAddress {
  int family = 0;  // AF_INET or AF_INET6
  std::array<unsigned char, 16> bytes{};
};

std::optional<IpAddress> parse_ip(std::string_view text) {
  // Brackets are removed so that "[::1]" parses as IPv6.
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']')
    text = text.substr(1, text.size() - 2);
  // inet_pton needs a NUL-terminated string, which a string_view does not guarantee.
  std::string s(text);
  IpAddress ip;
  if (inet_pton(AF_INET, s.c_str(), ip.bytes.data()) == 1) {
    ip.family = AF_INET;
    return ip;
  }
  if (inet_pton(AF_INET6, s.c_str(), ip.bytes.data()) == 1) {
    ip.family = AF_INET6;
    return ip;
  }
  return std::nullopt;
}

bool prefix_matches(const IpAddress& a, const IpAddress& b, unsigned bits) {
  // Whole bytes are compared first, then the leading bits of the partial byte. For 12 bits, byte 0
  // must be equal, and the mask 0xFF00 >> 4 narrowed to unsigned char is 0xF0, the top four bits
  // of byte 1.
  for (unsigned i = 0; i < bits / 8; ++i)
    if (a.bytes[i] != b.bytes[i]) return false;
  if (bits % 8 == 0) return true;
  const unsigned char mask = static_cast<unsigned char>(0xFF00u >> (bits % 8));
  return (a.bytes[bits / 8] & mask) == (b.bytes[bits / 8] & mask);
}

// An entry that names an address or a network ("10.0.0.0/8"); nullopt for a domain entry.
std::optional<bool> ip_entry_matches(std::string_view entry, const std::optional<IpAddress>& host) {
  std::string_view addr = entry;
  std::optional<unsigned> bits;
  if (auto slash = entry.find('/'); slash != std::string_view::npos) {
    addr = entry.substr(0, slash);
    unsigned value = 0;
    std::string_view digits = entry.substr(slash + 1);
    // At most three digits keeps value at or below 999, so it cannot overflow; a prefix wider than
    // the family is rejected below.
    if (digits.empty() || digits.size() > 3) return std::nullopt;
    for (char c : digits) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    bits = value;
  }
  const auto net = parse_ip(addr);
  // An entry that is not an address falls back to domain matching in bypasses.
  if (!net) return std::nullopt;
  const unsigned width = net->family == AF_INET ? 32 : 128;
  if (bits && *bits > width) return std::nullopt;
  // A host that is not an address, or is of the other family, gets false rather than nullopt, so
  // the entry counts as examined and is never retried as a domain.
  if (!host || host->family != net->family) return false;
  // Without a prefix, the full width is compared, so only the exact address matches.
  return prefix_matches(*host, *net, bits.value_or(width));
}

}  // namespace

ProxySettings ProxySettings::from_lookup(
    const std::function<std::optional<std::string>(const char*)>& getenv) {
  ProxySettings settings;
  if (getenv("REQUEST_METHOD")) return settings;
  // The lower-case name is consulted only when the upper-case value is missing, empty or not a
  // URL.
  auto first = [&](const char* upper, const char* lower) {
    if (auto v = proxy_url(getenv(upper))) return v;
    return proxy_url(getenv(lower));
  };
  const auto all = first("ALL_PROXY", "all_proxy");
  settings.http = first("HTTP_PROXY", "http_proxy");
  if (!settings.http) settings.http = all;
  settings.https = first("HTTPS_PROXY", "https_proxy");
  if (!settings.https) settings.https = all;

  auto no_proxy = getenv("NO_PROXY");
  if (!no_proxy || no_proxy->empty()) no_proxy = getenv("no_proxy");
  if (no_proxy) {
    std::string_view rest = *no_proxy;
    while (!rest.empty()) {
      const auto comma = rest.find(',');
      const auto entry = text::trim_ows(rest.substr(0, comma));
      if (!entry.empty()) settings.no_proxy.push_back(text::ascii_lower(entry));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return settings;
}

ProxySettings ProxySettings::from_environment() {
  return from_lookup([](const char* name) -> std::optional<std::string> {
    if (const char* value = std::getenv(name)) return std::string(value);
    return std::nullopt;
  });
}

bool ProxySettings::bypasses(std::string_view host_text) const {
  // Entries are stored lower case, so lowering the host makes matching case-insensitive.
  const std::string host = text::ascii_lower(host_text);
  const auto ip = parse_ip(host);
  for (const auto& entry : no_proxy) {
    if (entry == "*") return true;
    if (auto matched = ip_entry_matches(entry, ip)) {
      if (*matched) return true;
      continue;
    }
    if (ip) continue;  // domain entries never match an address
    std::string_view domain = entry;
    // Without its dot, "example.com" matches "example.com" itself and "api.example.com", because
    // the byte before the suffix must be '.'. It does not match "badexample.com".
    if (domain.front() == '.') domain.remove_prefix(1);
    if (host == domain) return true;
    if (host.size() > domain.size() && host.ends_with(domain) &&
        host[host.size() - domain.size() - 1] == '.')
      return true;
  }
  return false;
}

std::optional<std::string> ProxySettings::proxy_for(std::string_view scheme,
                                                    std::string_view host) const {
  const std::string lowered = text::ascii_lower(scheme);
  // The scheme is compared case-insensitively. Any scheme other than http or https gets no proxy
  // at all.
  const auto& chosen = lowered == "https" ? https : lowered == "http" ? http : std::nullopt;
  if (!chosen || bypasses(host)) return std::nullopt;
  return chosen;
}

}  // namespace tarnwick::net
