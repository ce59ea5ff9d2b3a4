// The path of a request target.
#pragma once

#include <string_view>

namespace tarnwick::server {

// The path of an origin-form ("/a?b") or absolute-form ("http://h/a?b") target, without the
// query or fragment; "/" when an absolute-form target names no path.
std::string_view target_path(std::string_view target);

}  // namespace tarnwick::server
