// A user's span (Tracer.record_span) as the OTLP exporter sends it.
//
// Ids: the module's ids are 24 hex digits (12 bytes); OTLP's trace ids are 16 bytes and span
// ids 8. A trace id is left-padded with zeros to 32 hex digits, the way tracing backends
// (Jaeger, Tempo) read a shorter id typed into their search, so the trace id a user logs from
// span.context.trace_id finds the trace as it is. A span id keeps its last 16 hex digits
// (the low 32 bits of the clock and the process-wide counter: unique within a trace). Ids
// that are not hex at all (set by hand) are hashed; an id that would be all zero (invalid in
// OTLP) is hashed too.
#pragma once

#include <string_view>

#include "observability/span.h"
#include "telemetry/span_data.h"

namespace bw::observability {

telemetry::TraceId otlp_trace_id(std::string_view id);
telemetry::SpanId otlp_span_id(std::string_view id);

// `scope` is the instrumentation scope: the recording tracer's name.
telemetry::SpanData to_span_data(const Span& span, std::string_view scope);

}  // namespace bw::observability
