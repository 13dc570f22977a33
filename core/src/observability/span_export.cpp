#include "observability/span_export.h"

#include <algorithm>

#include "text/ascii.h"
#include "text/clock.h"

namespace bw::observability {
namespace {

uint64_t fnv1a(std::string_view s, uint64_t seed) {
  uint64_t h = 0xcbf29ce484222325ull ^ seed;
  for (char c : s) {
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ull;
  }
  return h == 0 ? 1 : h;
}

// The last 2N hex digits of `id`, right-aligned into N bytes; false when `id` is empty, not
// all hex, or would give all-zero bytes.
template <size_t N>
bool from_hex(std::string_view id, std::array<uint8_t, N>& out) {
  auto is_hex = [](char c) { return text::hex_value(c) >= 0; };
  if (id.empty() || !std::all_of(id.begin(), id.end(), is_hex)) return false;
  if (id.size() > 2 * N) id = id.substr(id.size() - 2 * N);
  out.fill(0);
  size_t pos = 2 * N - id.size();  // nibble index of the first digit
  for (char c : id) {
    uint8_t v = static_cast<uint8_t>(text::hex_value(c));
    out[pos / 2] |= pos % 2 == 0 ? static_cast<uint8_t>(v << 4) : v;
    ++pos;
  }
  return std::any_of(out.begin(), out.end(), [](uint8_t b) { return b != 0; });
}

template <size_t N>
void hashed(std::string_view id, std::array<uint8_t, N>& out) {
  for (size_t i = 0; i < N; i += 8) {
    uint64_t h = fnv1a(id, i);
    for (size_t j = 0; j < 8 && i + j < N; ++j) out[i + j] = static_cast<uint8_t>(h >> (8 * j));
  }
}

}  // namespace

telemetry::TraceId otlp_trace_id(std::string_view id) {
  telemetry::TraceId out{};
  // Longer than 32 digits cannot be kept whole: hash rather than cut, so distinct ids stay
  // distinct traces.
  if (id.size() > 32 || !from_hex(id, out)) hashed(id, out);
  return out;
}

telemetry::SpanId otlp_span_id(std::string_view id) {
  telemetry::SpanId out{};
  if (!from_hex(id, out)) hashed(id, out);
  return out;
}

telemetry::SpanData to_span_data(const Span& span, std::string_view scope) {
  telemetry::SpanData out;
  out.name = span.name;
  out.scope = std::string(scope);
  out.context.trace_id = otlp_trace_id(span.context.trace_id);
  out.context.span_id = otlp_span_id(span.context.span_id);
  if (span.context.parent_span_id) out.parent_span_id = otlp_span_id(*span.context.parent_span_id);
  switch (span.kind) {
    case SpanKind::kInternal:
      out.kind = telemetry::SpanKind::kInternal;
      break;
    case SpanKind::kServer:
      out.kind = telemetry::SpanKind::kServer;
      break;
    case SpanKind::kClient:
      out.kind = telemetry::SpanKind::kClient;
      break;
    case SpanKind::kProducer:
      out.kind = telemetry::SpanKind::kProducer;
      break;
    case SpanKind::kConsumer:
      out.kind = telemetry::SpanKind::kConsumer;
      break;
  }
  out.start_unix_nanos = span.start_time_us * 1000;
  // A span recorded before end() has run so far.
  uint64_t end_us = span.end_time_us.value_or(std::max(span.start_time_us, unix_micros()));
  out.end_unix_nanos = std::max(end_us, span.start_time_us) * 1000;
  out.attributes.reserve(span.attributes.size());
  for (const auto& [k, v] : span.attributes) out.attributes.emplace_back(k, v);
  if (span.status.code == SpanStatus::Code::kError) {
    out.error = true;
    out.error_message = span.status.message;
  } else if (span.status.code == SpanStatus::Code::kOk) {
    out.ok = true;
  }
  return out;
}

}  // namespace bw::observability
