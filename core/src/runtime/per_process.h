// Process-wide objects in a process that may fork().
//
// A child made by fork() has one thread, the one that called fork(). The threads that served
// the parent's process-wide objects (the runtime's I/O workers, the blocking pool, ...) are
// gone, a mutex one of them held stays locked for ever, and the file descriptors those objects
// use (the reactor's epoll set and eventfd, connections) are shared with the parent, which
// goes on using them. So a child never uses, closes or destroys the parent's objects: each is
// replaced by a fresh one on its first use in the child, and the parent's copy is leaked.
//
// Thread safety: every member may be called from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>
#include <utility>

namespace bw::rt {

namespace detail {
extern std::atomic<uint64_t> g_process_generation;  // per_process.cpp
}

// Which process this is: 0 in the process that loaded the library, a new value in each child
// right after fork(), before anything else runs there.
inline uint64_t process_generation() {
  return detail::g_process_generation.load(std::memory_order_relaxed);
}

// One T per process, made on first use and never destroyed. Constant-initialized, so it may be
// used from static initializers and from threads still running at exit.
template <class T>
class PerProcess {
 public:
  constexpr PerProcess() = default;
  PerProcess(const PerProcess&) = delete;
  PerProcess& operator=(const PerProcess&) = delete;

  // The object of this process. The first caller in a process makes it with
  // `make(previous)`, where `previous` is the object of the process this one was forked from
  // (nullptr if there was none): `make` may copy settings out of it, but must not lock its
  // mutexes or touch its threads, descriptors or pending work. Concurrent first callers wait
  // for the one making it. If `make` throws, the next caller tries again.
  template <class Make>
  T& get(Make&& make) {
    const uint64_t generation = process_generation();
    for (;;) {
      Slot* slot = slot_.load(std::memory_order_acquire);
      if (slot != nullptr && slot->generation == generation) [[likely]] {
        if (T* v = slot->value.load(std::memory_order_acquire)) [[likely]] return *v;
        // Being made by another thread: a short wait, once per process.
        while (slot_.load(std::memory_order_acquire) == slot) {
          if (T* v = slot->value.load(std::memory_order_acquire)) return *v;
          std::this_thread::yield();
        }
        continue;  // its maker failed
      }
      T* previous = slot != nullptr ? slot->value.load(std::memory_order_acquire) : nullptr;
      if (slot != nullptr && previous == nullptr) previous = slot->previous;
      // Older slots stay linked, so a leak checker still sees the parent's objects as reachable.
      auto* fresh = new Slot{generation, nullptr, previous, slot};
      if (!slot_.compare_exchange_strong(slot, fresh, std::memory_order_acq_rel)) {
        delete fresh;
        continue;
      }
      try {
        T* made = make(previous);
        fresh->value.store(made, std::memory_order_release);
        return *made;
      } catch (...) {
        // The slot stays allocated: a waiter may still be reading it.
        slot_.store(fresh->older, std::memory_order_release);
        throw;
      }
    }
  }

  // The object of this process, or nullptr when none has been made here yet.
  T* peek() const {
    Slot* slot = slot_.load(std::memory_order_acquire);
    if (slot == nullptr || slot->generation != process_generation()) return nullptr;
    return slot->value.load(std::memory_order_acquire);
  }

 private:
  struct Slot {
    uint64_t generation;
    std::atomic<T*> value;
    T* previous;  // for a maker that failed: the object its successor should still see
    Slot* older;
  };
  std::atomic<Slot*> slot_{nullptr};
};

}  // namespace bw::rt
