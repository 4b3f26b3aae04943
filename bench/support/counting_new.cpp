/*
 * Backs the global new and delete with malloc and free and keeps the allocation counts as it does
 * so. The plain and the aligned new each call counted once they have memory, the array forms
 * forward to them, and the deletes end in release. A failed request throws before anything is
 * counted.
 */
#include "counting_new.h"

#include <malloc.h>

#include <cstdlib>
#include <new>

namespace benchalloc {
thread_local uint64_t tAllocs = 0;
thread_local int64_t tLiveBytes = 0;
std::atomic<uint64_t> allAllocs{0};
}  // namespace benchalloc

namespace {

void counted(void* p) {
  ++benchalloc::tAllocs;
  benchalloc::allAllocs.fetch_add(1, std::memory_order_relaxed);
  benchalloc::tLiveBytes += static_cast<int64_t>(malloc_usable_size(p));
}

void release(void* p) {
  // The usable size must be read before free. A block released on another thread is subtracted
  // there, so one thread's figure can go negative.
  if (p) benchalloc::tLiveBytes -= static_cast<int64_t>(malloc_usable_size(p));
  std::free(p);
}

}  // namespace

// g++ cannot tell that these deletes pair with the news below, which take
// their memory from malloc too.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(size_t n) {
  // malloc(0) may return null, which would look like exhaustion here.
  if (void* p = std::malloc(n ? n : 1)) {
    counted(p);
    return p;
  }
  throw std::bad_alloc();
}
void* operator new[](size_t n) { return operator new(n); }
void* operator new(size_t n, std::align_val_t a) {
  const size_t align = static_cast<size_t>(a);
  // The size is rounded up to a multiple of the alignment: 100 bytes at 64 become 163 / 64 * 64 =
  // 128.
  if (void* p = std::aligned_alloc(align, (n + align - 1) / align * align)) {
    counted(p);
    return p;
  }
  throw std::bad_alloc();
}
void* operator new[](size_t n, std::align_val_t a) { return operator new(n, a); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, size_t) noexcept { release(p); }
void operator delete[](void* p, size_t) noexcept { release(p); }
void operator delete(void* p, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { release(p); }
#pragma GCC diagnostic pop
