#include "runtime/memory.h"

#include <cstdlib>
#include <mutex>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace bw::rt {

void tune_allocator() {
#if defined(__GLIBC__)
  static std::once_flag once;
  std::call_once(once, [] {
    if (std::getenv("MALLOC_ARENA_MAX") != nullptr) return;
    // glibc gives threads up to eight heaps per core; each keeps its own free memory, so a
    // process whose Python threads and I/O workers all allocate ends up holding several
    // bursts' worth of free memory. A few heaps are plenty: the interpreter lock already
    // serialises most allocations.
    mallopt(M_ARENA_MAX, 4);
  });
#endif
}

void release_free_memory() {
#if defined(__GLIBC__)
  // One trim at a time: a second caller would only walk the same heaps again.
  static std::mutex mu;
  std::unique_lock lock(mu, std::try_to_lock);
  if (lock.owns_lock()) malloc_trim(0);
#endif
}

}  // namespace bw::rt
