#include "runtime/per_process.h"

#include <pthread.h>

namespace bw::rt {

namespace detail {
std::atomic<uint64_t> g_process_generation{0};
}

namespace {

void on_fork_child() { detail::g_process_generation.fetch_add(1, std::memory_order_relaxed); }

// Registered when the library is loaded, before any object it renews can exist. The child
// handler runs in the child before fork() returns there, while it has one thread.
[[maybe_unused]] const int g_registered = pthread_atfork(nullptr, nullptr, &on_fork_child);

}  // namespace
}  // namespace bw::rt
