#include "runtime/memory.h"

#include <mutex>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace bw::rt {

void release_free_memory() {
#if defined(__GLIBC__)
  // One trim at a time: a second caller would only walk the same heaps again.
  static std::mutex mu;
  std::unique_lock lock(mu, std::try_to_lock);
  if (lock.owns_lock()) malloc_trim(0);
#endif
}

}  // namespace bw::rt
