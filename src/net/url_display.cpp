#include "net/url_display.h"

#include <algorithm>

namespace tarnwick::net {

std::string url_display(std::string_view url) {
  // The authority follows "://"; a text without it is read as if it began with its authority,
  // as the outgoing client guesses a scheme for it.
  const std::size_t scheme_end = url.find("://");
  const std::size_t authority = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  const std::size_t authority_end = std::min(url.find_first_of("/?#", authority), url.size());
  const std::size_t rest_end = std::min(url.find_first_of("?#", authority), url.size());

  std::string out(url.substr(0, authority));
  const std::string_view host_part = url.substr(authority, authority_end - authority);
  const std::size_t at = host_part.rfind('@');
  const std::size_t colon =
      at == std::string_view::npos ? std::string_view::npos : host_part.substr(0, at).find(':');
  if (colon != std::string_view::npos && colon + 1 < at) {
    out.append(host_part.substr(0, colon + 1));
    out.append("***");
    out.append(host_part.substr(at));
  } else {
    out.append(host_part);
  }
  if (rest_end > authority_end) out.append(url.substr(authority_end, rest_end - authority_end));
  return out;
}

}  // namespace tarnwick::net
