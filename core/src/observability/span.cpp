/*
 * Span ids, trace contexts and span timing. `generate_id` joins the wall clock in nanoseconds with
 * a process-wide atomic counter, so ids made in the same nanosecond still differ.
 * `SpanContext::root` draws both ids fresh, while `child` keeps the trace id, records the parent
 * span and copies baggage. A SpanBuilder is consumed by `start`, which moves its fields into a
 * Span and stamps the start time; `end` later stamps the end and duration.
 */
#include "observability/span.h"

#include <fmt/format.h>

#include <atomic>
#include <chrono>

#include "text/clock.h"
#include "text/repr.h"

namespace bw::observability {
namespace {

std::atomic<uint64_t> g_id_counter{0};

// A clock set before the epoch gives 0 rather than wrapping to a huge unsigned value.
uint64_t unix_nanos() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return ns < 0 ? 0 : static_cast<uint64_t>(ns);
}

}  // namespace

std::string_view kind_name(SpanKind kind) {
  switch (kind) {
    case SpanKind::kInternal:
      return "Internal";
    case SpanKind::kServer:
      return "Server";
    case SpanKind::kClient:
      return "Client";
    case SpanKind::kProducer:
      return "Producer";
    case SpanKind::kConsumer:
      return "Consumer";
  }
  // Reached only by a value outside the enum's named cases.
  return "Internal";
}

std::string SpanStatus::debug() const {
  switch (code) {
    case Code::kUnset:
      return "Unset";
    case Code::kOk:
      return "Ok";
    case Code::kError:
      break;
  }
  std::string out = "Error(";
  text::debug_str_to(out, message);
  out += ')';
  return out;
}

std::string generate_id() {
  uint64_t nanos = unix_nanos();
  // Only the counter's low 32 bits are printed, so its part wraps after 2^32 ids. Nanos 1 with
  // counter 2 give "0000000000000001" followed by "00000002".
  uint64_t n = g_id_counter.fetch_add(1, std::memory_order_seq_cst);
  return fmt::format("{:016x}{:08x}", nanos, static_cast<uint32_t>(n));
}

SpanContext SpanContext::root() {
  SpanContext c;
  c.trace_id = generate_id();
  c.span_id = generate_id();
  return c;
}

SpanContext SpanContext::child(const SpanContext& parent) {
  SpanContext c;
  c.trace_id = parent.trace_id;
  c.span_id = generate_id();
  c.parent_span_id = parent.span_id;
  c.baggage = parent.baggage;
  return c;
}

void Span::end() {
  uint64_t now = unix_micros();
  end_time_us = now;
  // A wall clock stepped backwards gives a zero duration instead of a wrapped one.
  duration_us = now >= start_time_us ? now - start_time_us : 0;
}

// The builder must be an rvalue because its fields are moved out. The span's status is left at its
// default, Unset.
Span SpanBuilder::start() && {
  Span s;
  s.name = std::move(name);
  s.context = std::move(context);
  s.kind = kind;
  s.attributes = std::move(attributes);
  s.service_name = std::move(service_name);
  s.start_time_us = unix_micros();
  return s;
}

}  // namespace bw::observability
