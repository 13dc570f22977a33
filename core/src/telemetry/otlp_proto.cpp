/*
 * Serialises spans and metrics into OTLP protobuf request bodies by hand, without generated code
 * or a protobuf library. Each message is built from the inside out. A nested message is first
 * encoded into its own string, then written into its parent as a length-delimited field, so its
 * length is known before it is written. The put_* helpers each append one tag and its value,
 * any_value and put_key_value recurse through Json attributes, and span_message and metric_message
 * build one Span or Metric. The two public encoders wrap those in the resource, scope and request
 * layers.
 */
#include "telemetry/otlp_proto.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <limits>

namespace bw::telemetry {
namespace {

// Only the three protobuf wire types this encoder writes; the value fills the low three bits of
// every tag.
enum WireType : uint32_t { kVarint = 0, kFixed64 = 1, kLengthDelimited = 2 };

// Field numbers of the OTLP trace schema (opentelemetry/proto, v1).
namespace field {
constexpr uint32_t kRequestResourceSpans = 1;
constexpr uint32_t kResourceSpansResource = 1, kResourceSpansScopeSpans = 2;
constexpr uint32_t kResourceAttributes = 1;
constexpr uint32_t kScopeSpansScope = 1, kScopeSpansSpans = 2;
constexpr uint32_t kScopeName = 1;
constexpr uint32_t kSpanTraceId = 1, kSpanSpanId = 2, kSpanParentSpanId = 4, kSpanName = 5,
                   kSpanKind = 6, kSpanStart = 7, kSpanEnd = 8, kSpanAttributes = 9,
                   kSpanStatus = 15;
constexpr uint32_t kStatusMessage = 2, kStatusCode = 3;
constexpr uint32_t kKeyValueKey = 1, kKeyValueValue = 2;
constexpr uint32_t kAnyString = 1, kAnyBool = 2, kAnyInt = 3, kAnyDouble = 4, kAnyArray = 5,
                   kAnyKvList = 6;
constexpr uint32_t kListValues = 1;  // ArrayValue.values and KeyValueList.values
}  // namespace field

// Status.code values; the unset code is expressed by writing no Status at all.
constexpr uint64_t kStatusOk = 1, kStatusError = 2;

// Base-128 varint: low seven bits first, with the high bit set on every byte but the last. For
// 300, 300 & 0x7F = 0x2C is emitted as 0xAC, then 300 >> 7 = 2 is emitted as 0x02. A full 64-bit
// value takes ten bytes.
void put_varint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out += static_cast<char>((v & 0x7F) | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
}

// The field number is shifted left three bits with the wire type below it, so field 5
// length-delimited gives (5 << 3) | 2 = 42.
void put_tag(std::string& out, uint32_t number, WireType type) {
  put_varint(out, (uint64_t{number} << 3) | type);
}

// Also carries nested messages: the caller passes the already-encoded child, so its byte size
// becomes the length prefix.
void put_bytes(std::string& out, uint32_t number, std::string_view bytes) {
  put_tag(out, number, kLengthDelimited);
  put_varint(out, bytes.size());
  out += bytes;
}

void put_uint(std::string& out, uint32_t number, uint64_t v) {
  put_tag(out, number, kVarint);
  put_varint(out, v);
}

// Least significant byte first, as protobuf's fixed64, sfixed64 and double require whatever the
// host byte order.
void put_fixed64(std::string& out, uint32_t number, uint64_t v) {
  put_tag(out, number, kFixed64);
  for (int i = 0; i < 8; ++i) out += static_cast<char>(v >> (8 * i));
}

// Identifiers go on the wire as raw bytes, not as hex text.
template <size_t N>
std::string_view as_bytes(const std::array<uint8_t, N>& a) {
  return {reinterpret_cast<const char*>(a.data()), N};
}

// Declared ahead because any_value and put_key_value call each other for nested objects.
void put_key_value(std::string& out, uint32_t number, std::string_view key, const Json& value);

// An AnyValue message body. Json null leaves it empty (an AnyValue with no value set).
std::string any_value(const Json& value) {
  std::string out;
  switch (value.type()) {
    case Json::Type::kNull: break;
    case Json::Type::kBool: put_uint(out, field::kAnyBool, value.as_bool() ? 1 : 0); break;
    case Json::Type::kInt:
      // A negative int64 cast to uint64 keeps its two's-complement bits, so it becomes a ten-byte
      // varint, which is protobuf's encoding of a negative int64.
      put_uint(out, field::kAnyInt, static_cast<uint64_t>(value.as_i64()));
      break;
    case Json::Type::kUint:
      // AnyValue has no unsigned field. Values up to INT64_MAX go in int_value, and larger ones
      // fall back to double_value, where they may lose precision.
      if (value.as_u64() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        put_uint(out, field::kAnyInt, value.as_u64());
      } else {
        put_fixed64(out, field::kAnyDouble,
                    std::bit_cast<uint64_t>(static_cast<double>(value.as_u64())));
      }
      break;
    case Json::Type::kFloat:
      put_fixed64(out, field::kAnyDouble, std::bit_cast<uint64_t>(value.as_f64()));
      break;
    case Json::Type::kString: put_bytes(out, field::kAnyString, value.as_string()); break;
    case Json::Type::kArray: {
      std::string list;
      // Each element is a complete AnyValue, wrapped as one repeated values entry of the
      // ArrayValue.
      for (const Json& item : value.as_array()) put_bytes(list, field::kListValues, any_value(item));
      put_bytes(out, field::kAnyArray, list);
      break;
    }
    case Json::Type::kObject: {
      std::string list;
      // Object members become KeyValue entries of a KeyValueList, in the object's iteration order.
      for (const auto& [k, v] : value.as_object()) put_key_value(list, field::kListValues, k, v);
      put_bytes(out, field::kAnyKvList, list);
      break;
    }
  }
  return out;
}

void put_key_value(std::string& out, uint32_t number, std::string_view key, const Json& value) {
  std::string kv;
  put_bytes(kv, field::kKeyValueKey, key);
  put_bytes(kv, field::kKeyValueValue, any_value(value));
  put_bytes(out, number, kv);
}

std::string span_message(const SpanData& s) {
  std::string out;
  put_bytes(out, field::kSpanTraceId, as_bytes(s.context.trace_id));
  put_bytes(out, field::kSpanSpanId, as_bytes(s.context.span_id));
  // A root span has an all-zero parent id; leaving the field out marks it as having no parent.
  if (is_valid(s.parent_span_id)) put_bytes(out, field::kSpanParentSpanId, as_bytes(s.parent_span_id));
  put_bytes(out, field::kSpanName, s.name);
  // SpanKind's enumerators already carry OTLP's numbers, so the cast needs no mapping.
  put_uint(out, field::kSpanKind, static_cast<uint64_t>(s.kind));
  put_fixed64(out, field::kSpanStart, s.start_unix_nanos);
  put_fixed64(out, field::kSpanEnd, s.end_unix_nanos);
  for (const auto& [k, v] : s.attributes) put_key_value(out, field::kSpanAttributes, k, v);
  // error takes precedence over ok. With neither set, no Status is written, which reads as unset.
  // An empty message is left out.
  if (s.error) {
    std::string status;
    if (!s.error_message.empty()) put_bytes(status, field::kStatusMessage, s.error_message);
    put_uint(status, field::kStatusCode, kStatusError);
    put_bytes(out, field::kSpanStatus, status);
  } else if (s.ok) {
    std::string status;
    put_uint(status, field::kStatusCode, kStatusOk);
    put_bytes(out, field::kSpanStatus, status);
  }
  return out;
}

// Field numbers of the OTLP metrics schema (opentelemetry/proto, v1).
namespace mfield {
constexpr uint32_t kRequestResourceMetrics = 1;
constexpr uint32_t kResourceMetricsResource = 1, kResourceMetricsScopeMetrics = 2;
constexpr uint32_t kScopeMetricsScope = 1, kScopeMetricsMetrics = 2;
constexpr uint32_t kMetricName = 1, kMetricGauge = 5, kMetricSum = 7, kMetricHistogram = 9;
constexpr uint32_t kDataPoints = 1, kTemporality = 2, kSumMonotonic = 3;
constexpr uint32_t kNumberStart = 2, kNumberTime = 3, kNumberDouble = 4, kNumberInt = 6,
                   kNumberAttributes = 7;
constexpr uint32_t kHistStart = 2, kHistTime = 3, kHistCount = 4, kHistSum = 5,
                   kHistBucketCounts = 6, kHistBounds = 7, kHistAttributes = 9, kHistMin = 11,
                   kHistMax = 12;
}  // namespace mfield

// The AggregationTemporality value for cumulative; every sum and histogram written here uses it.
constexpr uint64_t kCumulative = 2;

// Each MetricData becomes a Metric with exactly one data point. The point is encoded first, then
// wrapped in a Gauge, Sum or Histogram body chosen by kind.
std::string metric_message(const MetricData& m) {
  std::string point;
  if (m.kind == MetricData::Kind::kHistogram) {
    put_fixed64(point, mfield::kHistStart, m.start_unix_nanos);
    put_fixed64(point, mfield::kHistTime, m.time_unix_nanos);
    put_fixed64(point, mfield::kHistCount, m.count);
    put_fixed64(point, mfield::kHistSum, std::bit_cast<uint64_t>(m.sum));
    std::string packed;
    // bucket_counts and explicit_bounds are packed repeated fields: one length-delimited run of
    // eight-byte little-endian values with no per-element tags.
    for (uint64_t c : m.bucket_counts) {
      for (int i = 0; i < 8; ++i) packed += static_cast<char>(c >> (8 * i));
    }
    put_bytes(point, mfield::kHistBucketCounts, packed);
    packed.clear();
    for (double b : m.bounds) {
      uint64_t bits = std::bit_cast<uint64_t>(b);
      for (int i = 0; i < 8; ++i) packed += static_cast<char>(bits >> (8 * i));
    }
    put_bytes(point, mfield::kHistBounds, packed);
    for (const auto& [k, v] : m.attributes) put_key_value(point, mfield::kHistAttributes, k, Json(v));
    // Min and max mean nothing for an empty histogram, so they are written only once a value was
    // recorded.
    if (m.count > 0) {
      put_fixed64(point, mfield::kHistMin, std::bit_cast<uint64_t>(m.min));
      put_fixed64(point, mfield::kHistMax, std::bit_cast<uint64_t>(m.max));
    }
  } else {
    put_fixed64(point, mfield::kNumberStart, m.start_unix_nanos);
    put_fixed64(point, mfield::kNumberTime, m.time_unix_nanos);
    if (m.kind == MetricData::Kind::kCounter) {
      put_fixed64(point, mfield::kNumberInt, m.counter);  // sfixed64: the same eight bytes
    } else {
      put_fixed64(point, mfield::kNumberDouble, std::bit_cast<uint64_t>(m.gauge));
    }
    for (const auto& [k, v] : m.attributes) put_key_value(point, mfield::kNumberAttributes, k, Json(v));
  }
  std::string data;
  put_bytes(data, mfield::kDataPoints, point);
  uint32_t data_field = mfield::kMetricGauge;
  // The temporality and monotonic flags follow the data point inside the same body. Gauge gets
  // neither, Histogram gets temporality only, and Sum gets both.
  if (m.kind != MetricData::Kind::kGauge) put_uint(data, mfield::kTemporality, kCumulative);
  if (m.kind == MetricData::Kind::kCounter) {
    put_uint(data, mfield::kSumMonotonic, 1);
    data_field = mfield::kMetricSum;
  } else if (m.kind == MetricData::Kind::kHistogram) {
    data_field = mfield::kMetricHistogram;
  }
  std::string out;
  put_bytes(out, mfield::kMetricName, m.name);
  put_bytes(out, data_field, data);
  return out;
}

}  // namespace

// Builds the resource, the scope and each Metric, then one ResourceMetrics, and finally the
// request holding it. Resource attribute values are strings, wrapped in Json so that put_key_value
// can be reused.
std::string encode_metrics_request(const Resource& resource, std::string_view scope_name,
                                   std::span<const MetricData> metrics) {
  std::string resource_msg;
  for (const auto& [k, v] : resource.attributes) {
    put_key_value(resource_msg, field::kResourceAttributes, k, Json(v));
  }
  std::string scope_msg;
  put_bytes(scope_msg, field::kScopeName, scope_name);
  std::string scope_metrics;
  put_bytes(scope_metrics, mfield::kScopeMetricsScope, scope_msg);
  for (const MetricData& m : metrics) {
    put_bytes(scope_metrics, mfield::kScopeMetricsMetrics, metric_message(m));
  }
  std::string resource_metrics;
  put_bytes(resource_metrics, mfield::kResourceMetricsResource, resource_msg);
  put_bytes(resource_metrics, mfield::kResourceMetricsScopeMetrics, scope_metrics);
  std::string request;
  put_bytes(request, mfield::kRequestResourceMetrics, resource_metrics);
  return request;
}

std::string encode_export_request(const Resource& resource, std::string_view scope_name,
                                  std::span<const SpanData> spans) {
  std::string resource_msg;
  for (const auto& [k, v] : resource.attributes) {
    put_key_value(resource_msg, field::kResourceAttributes, k, Json(v));
  }
  std::string resource_spans;
  put_bytes(resource_spans, field::kResourceSpansResource, resource_msg);

  // One ScopeSpans per scope, in the order the scopes first appear; a span without a scope
  // of its own belongs to `scope_name`. Batches hold few scopes: a linear search is enough.
  auto scope_of = [&](const SpanData& s) -> std::string_view {
    return s.scope.empty() ? scope_name : std::string_view(s.scope);
  };
  // The views point into the spans' scope strings or into scope_name, both of which outlive this
  // call.
  std::vector<std::string_view> scopes;
  for (const SpanData& s : spans) {
    if (std::find(scopes.begin(), scopes.end(), scope_of(s)) == scopes.end()) {
      scopes.push_back(scope_of(s));
    }
  }
  // With no spans at all, one empty ScopeSpans is still written under scope_name.
  if (scopes.empty()) scopes.push_back(scope_name);
  for (std::string_view scope : scopes) {
    std::string scope_msg;
    put_bytes(scope_msg, field::kScopeName, scope);
    std::string scope_spans;
    put_bytes(scope_spans, field::kScopeSpansScope, scope_msg);
    // Each scope rescans the whole batch, so spans keep their relative order within a scope; the
    // cost is scopes times spans.
    for (const SpanData& s : spans) {
      if (scope_of(s) == scope) put_bytes(scope_spans, field::kScopeSpansSpans, span_message(s));
    }
    put_bytes(resource_spans, field::kResourceSpansScopeSpans, scope_spans);
  }

  std::string request;
  put_bytes(request, field::kRequestResourceSpans, resource_spans);
  return request;
}

}  // namespace bw::telemetry
