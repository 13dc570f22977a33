/*
 * Generates random trace and span ids, formats them as a traceparent value, and tracks which
 * SpanContext is current on each thread. ActiveSpanScope saves the previous pointer and restores
 * it on destruction, so scopes nest like a stack. current_traceparent reads the top of that stack.
 */
#include "telemetry/span_context.h"

#include <random>

#include "telemetry/exporter.h"

namespace bw::telemetry {
namespace {

// Thread-locals are reached through out-of-line functions only (thread_local across a
// suspension: docs/architecture.md, toolchain).
thread_local const SpanContext* t_current = nullptr;

[[gnu::noinline]] const SpanContext* current() { return t_current; }
[[gnu::noinline]] void set_current(const SpanContext* c) { t_current = c; }

std::mt19937_64 seeded_rng() {
  std::random_device device;
  std::seed_seq seed{device(), device(), device(), device()};
  return std::mt19937_64(seed);
}

[[gnu::noinline]] uint64_t random_u64() {
  // One generator per thread, seeded on first use from four random_device words, so threads never
  // share a generator or lock one.
  thread_local std::mt19937_64 rng = seeded_rng();
  return rng();
}

template <size_t N>
void fill_random(std::array<uint8_t, N>& out) {
  // Eight bytes per draw: two draws for a TraceId and one for a SpanId. The id is redrawn in the
  // rare all-zero case, since that value means none.
  do {
    for (size_t i = 0; i < N; i += 8) {
      uint64_t r = random_u64();
      for (size_t j = 0; j < 8 && i + j < N; ++j) out[i + j] = static_cast<uint8_t>(r >> (8 * j));
    }
  } while (!is_valid(out));
}

template <size_t N>
void append_hex(std::string& out, const std::array<uint8_t, N>& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0xF];
  }
}

}  // namespace

bool is_valid(const TraceId& id) {
  for (uint8_t b : id) if (b != 0) return true;
  return false;
}

bool is_valid(const SpanId& id) {
  for (uint8_t b : id) if (b != 0) return true;
  return false;
}

TraceId new_trace_id() {
  TraceId id;
  fill_random(id);
  return id;
}

SpanId new_span_id() {
  SpanId id;
  fill_random(id);
  return id;
}

std::string traceparent(const SpanContext& context) {
  std::string out = "00-";
  // 3 + 32 + 1 + 16 + 3 = 55 characters.
  out.reserve(55);
  append_hex(out, context.trace_id);
  out += '-';
  append_hex(out, context.span_id);
  out += "-01";
  return out;
}

ActiveSpanScope::ActiveSpanScope(const SpanContext& context) : previous_(current()) {
  // Only the pointer is stored. The context must outlive this scope, and scopes must end in the
  // reverse order of their creation.
  set_current(&context);
}

ActiveSpanScope::~ActiveSpanScope() { set_current(previous_); }

std::optional<std::string> current_traceparent() {
  if (!export_enabled()) return std::nullopt;
  const SpanContext* c = current();
  if (c == nullptr || !c->valid()) return std::nullopt;
  return traceparent(*c);
}

}  // namespace bw::telemetry
