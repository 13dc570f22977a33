// Trace and span identifiers, the W3C `traceparent` form, and the span a thread is working
// inside while it builds an outgoing request.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace bw::telemetry {

using TraceId = std::array<uint8_t, 16>;
using SpanId = std::array<uint8_t, 8>;

// All-zero ids are invalid in trace context: they mean "none".
bool is_valid(const TraceId& id);
bool is_valid(const SpanId& id);

// Random, never all-zero. Any thread.
TraceId new_trace_id();
SpanId new_span_id();

struct SpanContext {
  TraceId trace_id{};
  SpanId span_id{};
  bool valid() const { return is_valid(trace_id) && is_valid(span_id); }
};

// "00-{trace id}-{span id}-01" in lower-case hex (version 00, sampled).
std::string traceparent(const SpanContext& context);

// Makes `context` the current span of this thread until destroyed. Meant for the synchronous
// part of a call that builds a request: never keep one across a co_await, since a coroutine
// may resume on another thread.
class ActiveSpanScope {
 public:
  explicit ActiveSpanScope(const SpanContext& context);
  ~ActiveSpanScope();
  ActiveSpanScope(const ActiveSpanScope&) = delete;
  ActiveSpanScope& operator=(const ActiveSpanScope&) = delete;

 private:
  const SpanContext* previous_;
};

// The `traceparent` value for this thread's current span; nothing when export is off or no
// span is current.
std::optional<std::string> current_traceparent();

}  // namespace bw::telemetry
