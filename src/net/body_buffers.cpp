#include "net/body_buffers.h"

#include <cstddef>
#include <vector>

namespace tarnwick::net {
namespace {

constexpr std::size_t kKept = 16;
constexpr std::size_t kMaxRoom = 64 * 1024;

struct Kept {
  std::vector<std::string> buffers;
};

thread_local Kept t_kept;

}  // namespace

std::string take_body_buffer() {
  auto& buffers = t_kept.buffers;
  if (buffers.empty()) return std::string();
  std::string buffer = std::move(buffers.back());
  buffers.pop_back();
  return buffer;
}

void give_body_buffer(std::string&& buffer) {
  // Small strings hold no heap room worth keeping.
  if (buffer.capacity() > kMaxRoom || buffer.capacity() < 64) return;
  auto& buffers = t_kept.buffers;
  if (buffers.size() >= kKept) return;
  if (buffers.capacity() == 0) buffers.reserve(kKept);
  buffer.clear();
  buffers.push_back(std::move(buffer));
}

}  // namespace tarnwick::net
