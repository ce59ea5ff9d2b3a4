#include <malloc.h>

#include <cstdlib>
#include <new>

#include "main/block_cache.h"
#include "main/run_proxy.h"

int main(int argc, char** argv) { return tarnwick::main::run_main(argc, argv); }

// The program's allocation functions: a cache per thread in front of malloc. Sanitizers keep
// their own, which must see every block.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
namespace {

using tarnwick::main::BlockCache;

constinit thread_local BlockCache t_cache;
constinit thread_local bool t_closed = false;  // the thread is ending: blocks go straight back
constinit thread_local bool t_flush_armed = false;

// Gives the thread's kept blocks back when it ends.
struct Flush {
  ~Flush() {
    t_closed = true;
    t_cache.release_all();
  }
};
thread_local Flush t_flush;

void* allocate(std::size_t size) noexcept {
  if (!t_closed)
    if (void* block = t_cache.take(size)) return block;
  return std::malloc(size == 0 ? 1 : size);
}

void* allocate_or_throw(std::size_t size) {
  for (;;) {
    if (void* block = allocate(size)) return block;
    const std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}

// Keeps the block in the thread's cache when `kept` does, else frees it.
template <class Keep>
void release(void* block, Keep&& kept) noexcept {
  if (block == nullptr) return;
  if (!t_closed) {
    if (!t_flush_armed) {
      t_flush_armed = true;
      [[maybe_unused]] Flush* armed = &t_flush;  // its first use registers its destructor
    }
    if (kept()) return;
  }
  std::free(block);
}

void release(void* block) noexcept {
  release(block, [block] { return t_cache.keep(block, malloc_usable_size(block)); });
}

void release(void* block, std::size_t size) noexcept {
  release(block, [block, size] { return t_cache.keep_sized(block, size); });
}

}  // namespace

void* operator new(std::size_t size) { return allocate_or_throw(size); }
void* operator new[](std::size_t size) { return allocate_or_throw(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void operator delete(void* block) noexcept { release(block); }
void operator delete[](void* block) noexcept { release(block); }
void operator delete(void* block, std::size_t size) noexcept { release(block, size); }
void operator delete[](void* block, std::size_t size) noexcept { release(block, size); }
void operator delete(void* block, const std::nothrow_t&) noexcept { release(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { release(block); }
#endif
