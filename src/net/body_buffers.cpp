/*
 * Each thread holds one thread_local record with a stack of up to 16 spare body strings and up to
 * 16 spare request records. A take pops the most recently given item and a give pushes one back,
 * so no lock is needed; an item only helps a later take on the thread it was given back on.
 */
#include "net/body_buffers.h"

#include <cstddef>
#include <vector>

namespace tarnwick::net {
namespace {

constexpr std::size_t kKept = 16;
constexpr std::size_t kMaxRoom = 64 * 1024;

struct Kept {
  std::vector<std::string> buffers;
  std::vector<OutgoingRequest> requests;
};

thread_local Kept t_kept;

// Whether a string's room is worth keeping: small ones hold no heap room, large ones too much.
bool worth_keeping(const std::string& text) {
  // For example, a string of 40 bytes of room is dropped, and so is one of 100 KiB, which is above
  // the 64 KiB bound.
  return text.capacity() >= 64 && text.capacity() <= kMaxRoom;
}

}  // namespace

std::string take_body_buffer() {
  auto& buffers = t_kept.buffers;
  if (buffers.empty()) return std::string();
  std::string buffer = std::move(buffers.back());
  buffers.pop_back();
  return buffer;
}

void give_body_buffer(std::string&& buffer) {
  if (!worth_keeping(buffer)) return;
  auto& buffers = t_kept.buffers;
  if (buffers.size() >= kKept) return;
  if (buffers.capacity() == 0) buffers.reserve(kKept);
  buffer.clear();
  buffers.push_back(std::move(buffer));
}

OutgoingRequest kept_request(std::string_view method, std::string_view url,
                             std::initializer_list<FieldView> fields) {
  auto& requests = t_kept.requests;
  OutgoingRequest request;
  if (!requests.empty()) {
    request = std::move(requests.back());
    requests.pop_back();
  }
  request.method = method;
  request.url = url;
  // Assigned in place, so that the kept fields' strings keep their room.
  request.headers.resize(fields.size());
  std::size_t i = 0;
  for (const auto& [name, value] : fields) {
    request.headers[i].first = name;
    request.headers[i].second = value;
    ++i;
  }
  request.body.clear();
  return request;
}

void keep_request(OutgoingRequest&& request) {
  auto& requests = t_kept.requests;
  if (requests.size() >= kKept) return;
  // The record itself is always kept within the count. A body whose room is too small or too large
  // is swapped for an empty string first, so the headers' strings keep their room either way.
  if (!worth_keeping(request.body)) std::string().swap(request.body);
  if (requests.capacity() == 0) requests.reserve(kKept);
  request.body.clear();
  requests.push_back(std::move(request));
}

}  // namespace tarnwick::net
