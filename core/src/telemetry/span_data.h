// A finished span as the exporter sends it.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "json/json.h"
#include "telemetry/span_context.h"

namespace bw::telemetry {

// OTLP's numbering.
enum class SpanKind : uint8_t { kInternal = 1, kServer = 2, kClient = 3, kProducer = 4, kConsumer = 5 };

struct SpanData {
  std::string name;
  SpanContext context;
  SpanId parent_span_id{};  // all zero for a root span
  SpanKind kind = SpanKind::kInternal;
  uint64_t start_unix_nanos = 0;
  uint64_t end_unix_nanos = 0;
  // Strings, booleans, numbers, arrays and objects; null values are sent without a value.
  std::vector<std::pair<std::string, Json>> attributes;
  bool error = false;          // status ERROR with `error_message`; otherwise status unset
  std::string error_message;
  bool ok = false;             // status OK (when not `error`)
  // The instrumentation scope: a user tracer's name; empty for the module's own spans.
  std::string scope;
};

}  // namespace bw::telemetry
