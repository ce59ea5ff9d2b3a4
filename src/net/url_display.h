// How a URL is shown in replies and log lines: never with its password or its query, which may
// carry credentials (a key in the query, a password in the authority). The call itself always uses
// the URL as configured.
#pragma once

#include <string>
#include <string_view>

namespace tarnwick::net {

// "http://user:secret@host/v1?key=abc#f" shows as "http://user:***@host/v1": the password becomes
// "***", the query and the fragment are left out; everything else is kept as written.
std::string url_display(std::string_view url);

}  // namespace tarnwick::net
