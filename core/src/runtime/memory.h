// Keeping the process's resident memory in step with what it actually uses.
//
// A burst of concurrent requests allocates many small blocks on several threads; once the
// burst is over, glibc keeps the freed memory inside its heaps (a free block below a live one
// cannot be handed back by moving the heap's end), so resident memory stays at the burst's
// high-water mark. These helpers give freed pages back. The number of heaps is left to the
// application (MALLOC_ARENA_MAX): it is a setting of the whole process, not of a library.
#pragma once

#include <cstddef>

namespace bw::rt {

// Returns the allocator's free pages to the system. Costs a walk over the heaps, so call it
// after a burst of work rather than on every request. Runs on the calling thread.
void release_free_memory();

// Counts work in flight and says when to call release_free_memory: once a burst has drained
// (at least `burst` items were in flight at once and the count then fell to a quarter of that
// peak), and under sustained load after every `period` finished items, since then the count
// may never fall. Not thread-safe; the owner confines it to one strand.
class BurstTracker {
 public:
  BurstTracker(size_t burst, size_t period) : burst_(burst), period_(period) {}
  void started(size_t in_flight) {
    if (in_flight > peak_) peak_ = in_flight;
  }
  // True when the caller should release free memory now.
  bool finished(size_t in_flight) {
    bool drained = peak_ >= burst_ && in_flight <= peak_ / 4;
    if (!drained && ++since_release_ < period_) return false;
    peak_ = 0;  // what is still in flight counts toward the next burst only if it grows
    since_release_ = 0;
    return true;
  }

 private:
  size_t burst_;
  size_t period_;
  size_t peak_ = 0;
  size_t since_release_ = 0;
};

}  // namespace bw::rt
