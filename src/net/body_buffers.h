// Buffers and request records kept per thread: a body or an outgoing request that is written, sent
// and dropped on every chat request reuses the room of an earlier one instead of asking the heap
// each time. Each thread (one per worker) keeps its own few, with no lock.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "net/http_client.h"

namespace tarnwick::net {

// An empty string, with the room of a buffer given back earlier on this thread when there is one.
std::string take_body_buffer();

// Keeps the buffer's room for a later take on this thread; dropped when the thread keeps enough
// already or when its room is large (a burst of big bodies must not stay held).
void give_body_buffer(std::string&& buffer);

using FieldView = std::pair<std::string_view, std::string_view>;

// A request of `method` to `url` with exactly `fields` and an empty body, in the room of a request
// kept on this thread when there is one.
OutgoingRequest kept_request(std::string_view method, std::string_view url,
                             std::initializer_list<FieldView> fields);

// Keeps a request that has been sent for a later `kept_request` on this thread (same bounds as the
// body buffers).
void keep_request(OutgoingRequest&& request);

}  // namespace tarnwick::net
