// Spans: timed, named operations with a status and attributes, and the trace context that
// links them.
//
// Spans are plain values; nothing here is shared between threads except the id counter.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "json/json.h"

namespace bw::observability {

enum class SpanKind : uint8_t { kInternal, kServer, kClient, kProducer, kConsumer };

// "Internal", "Server", ...
std::string_view kind_name(SpanKind kind);

struct SpanStatus {
  enum class Code : uint8_t { kUnset, kOk, kError };

  static SpanStatus unset() { return {Code::kUnset, {}}; }
  static SpanStatus ok() { return {Code::kOk, {}}; }
  static SpanStatus error(std::string message) { return {Code::kError, std::move(message)}; }

  // Unset, Ok or Error("<message as a debug string>").
  std::string debug() const;

  Code code = Code::kUnset;
  std::string message;  // only for kError
};

// 24 lowercase hex digits: 16 of the wall clock in nanoseconds, then the low 32 bits of a
// process-wide counter. Lock-free; safe from any thread.
std::string generate_id();

struct SpanContext {
  // A root context: the trace id is made first, then the span id.
  static SpanContext root();
  // A context in the parent's trace, parented to its span, with its baggage copied.
  static SpanContext child(const SpanContext& parent);

  std::string trace_id;
  std::string span_id;
  std::optional<std::string> parent_span_id;
  std::map<std::string, std::string> baggage;
};

struct Span {
  void set_attribute(std::string key, Json value) { attributes[std::move(key)] = std::move(value); }
  // Stamps the end time and duration; a second call overwrites both.
  void end();

  std::string name;
  SpanContext context;
  SpanKind kind = SpanKind::kInternal;
  SpanStatus status;
  std::map<std::string, Json, std::less<>> attributes;
  uint64_t start_time_us = 0;
  std::optional<uint64_t> end_time_us;
  std::optional<uint64_t> duration_us;
  std::optional<std::string> service_name;
};

// The state between opening a span and starting its clock.
struct SpanBuilder {
  SpanBuilder(std::string name, SpanContext context)
      : name(std::move(name)), context(std::move(context)) {}

  SpanBuilder&& with_kind(SpanKind k) && {
    kind = k;
    return std::move(*this);
  }
  // Reads the clock and yields an open span with status Unset.
  Span start() &&;

  std::string name;
  SpanContext context;
  SpanKind kind = SpanKind::kInternal;
  std::map<std::string, Json, std::less<>> attributes;
  std::optional<std::string> service_name;
};

}  // namespace bw::observability
