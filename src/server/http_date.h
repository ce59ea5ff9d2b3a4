// The Date header value of replies.
#pragma once

#include <string>

namespace tarnwick::server {

// The current time as an IMF-fixdate ("Tue, 15 Dec 2026 19:30:50 GMT"), formatted at most once
// per second per thread.
const std::string& http_date_now();

}  // namespace tarnwick::server
