/*
 * Holds the single process-wide listener in an atomic shared_ptr beside a separate boolean. Emits
 * check the cheap flag first and load the pointer only when a listener may exist.
 */
#include "diagnostics/diagnostics.h"

#include <atomic>

namespace bw::diag {
namespace {

// std::atomic<std::shared_ptr> keeps emit lock-free against a concurrent set_listener.
std::atomic<std::shared_ptr<Listener>>& slot() {
  static auto* s = new std::atomic<std::shared_ptr<Listener>>();  // leaked: outlives exit
  return *s;
}

std::atomic<bool> g_has_listener{false};

}  // namespace

void set_listener(std::shared_ptr<Listener> listener) {
  // The flag is stored before the pointer, so an emit can see true while the old or null pointer
  // is still in place; the null check after the load covers that.
  g_has_listener.store(listener != nullptr, std::memory_order_release);
  slot().store(std::move(listener), std::memory_order_release);
}

bool has_listener() { return g_has_listener.load(std::memory_order_acquire); }

void emit(Event event) {
  if (!has_listener()) return;
  // The loaded shared_ptr keeps the listener alive for the whole call, even if set_listener
  // replaces it meanwhile.
  if (auto l = slot().load(std::memory_order_acquire)) l->on_event(event);
}

void emit_warning(std::string target, std::string message) {
  emit(Event{Level::kWarn, std::move(target), std::move(message)});
}

void emit_span(Span span) {
  if (!has_listener()) return;
  if (auto l = slot().load(std::memory_order_acquire)) l->on_span(span);
}

}  // namespace bw::diag
