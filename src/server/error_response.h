// The error reply: the HTTP form of an AppError, sent where a chat request fails.
#pragma once

#include "error/app_error.h"
#include "net/http_types.h"

namespace tarnwick::server {

// The kind's status, "content-type: application/json" and the compact body
// {"error":{"code":"…","message":"<display text>"}}. Consumes the error.
net::Response app_error_into_response(error::AppError&& error);

}  // namespace tarnwick::server
