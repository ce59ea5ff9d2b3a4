// Proxy selection from the environment, decided by our code once per outgoing client.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::net {

struct ProxySettings {
  std::optional<std::string> http;   // proxy for http:// targets
  std::optional<std::string> https;  // proxy for https:// targets
  // NO_PROXY entries, trimmed: "*", domains (a leading dot optional), IP addresses and networks.
  std::vector<std::string> no_proxy;

  // HTTP_PROXY, HTTPS_PROXY, ALL_PROXY and NO_PROXY, each upper case first, then lower case; an
  // empty or unreadable value counts as unset. None at all when REQUEST_METHOD is set (a CGI
  // request may carry a client-chosen Proxy header, which arrives as HTTP_PROXY).
  static ProxySettings from_environment();
  // The same rules over another lookup (tests).
  static ProxySettings from_lookup(
      const std::function<std::optional<std::string>(const char*)>& getenv);

  // The proxy URL for a target, or nullopt to connect directly. `host` as in the URL; IPv6 hosts
  // may keep their brackets.
  std::optional<std::string> proxy_for(std::string_view scheme, std::string_view host) const;
  // Whether NO_PROXY exempts `host`.
  bool bypasses(std::string_view host) const;
};

}  // namespace tarnwick::net
