/*
 * Extracts the path of a request target by skipping any scheme and authority, then cutting at the
 * first '?' or '#'.
 */
#include "server/request_target.h"

namespace tarnwick::server {
namespace {

// The first '?' or '#' of `text`, in one pass.
std::size_t query_start(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i)
    if (text[i] == '?' || text[i] == '#') return i;
  return std::string_view::npos;
}

}  // namespace

std::string_view target_path(std::string_view target) {
  std::string_view rest = target;
  if (!rest.starts_with('/') && rest != "*") {
    // Absolute form: skip "scheme://authority".
    const auto scheme_end = rest.find("://");
    if (scheme_end != std::string_view::npos) {
      rest.remove_prefix(scheme_end + 3);
      const auto path_start = rest.find_first_of("/?#");
      if (path_start == std::string_view::npos || rest[path_start] != '/') return "/";
      rest.remove_prefix(path_start);
    }
  }
  return rest.substr(0, query_start(rest));
}

}  // namespace tarnwick::server
