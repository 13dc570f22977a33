// The reader-writer lock of a hook manager.
//
// Writers (list edits) are preferred over fresh readers, so a steady stream of passes cannot
// starve a registration. A reader that is nested, i.e. whose thread is already inside a pass
// of some manager, does not queue behind waiting writers: it only waits while a writer holds
// the lock, which is brief and waits for nothing. Otherwise a pass of manager A whose hook
// runs manager B could wait for a writer of B that waits for a pass of B whose hook runs A,
// that waits for a writer of A that waits for the first pass. A writer may itself be inside
// a pass of another manager, holding that one shared while it waits here; manager.h says
// when that is allowed.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace bw::hooks {

class PassLock {
 public:
  void lock_shared(bool nested) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !writer_ && (nested || writers_waiting_ == 0); });
    ++readers_;
  }
  // A shared hold taken only if no writer holds the lock, without waiting.
  bool try_lock_shared() {
    std::lock_guard lock(mu_);
    if (writer_) return false;
    ++readers_;
    return true;
  }
  void unlock_shared() {
    std::lock_guard lock(mu_);
    if (--readers_ == 0 && writers_waiting_ > 0) cv_.notify_all();
  }
  void lock() {
    std::unique_lock lock(mu_);
    ++writers_waiting_;
    cv_.wait(lock, [&] { return !writer_ && readers_ == 0; });
    --writers_waiting_;
    writer_ = true;
  }
  void unlock() {
    std::lock_guard lock(mu_);
    writer_ = false;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  size_t readers_ = 0;          // guarded by mu_
  size_t writers_waiting_ = 0;  // guarded by mu_
  bool writer_ = false;         // guarded by mu_
};

}  // namespace bw::hooks
