// The OTLP/HTTP protobuf body for a batch of spans (an ExportTraceServiceRequest holding one
// ResourceSpans with one ScopeSpans per instrumentation scope). Pure: spans in, bytes out.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "telemetry/metric_data.h"
#include "telemetry/span_data.h"

namespace bw::telemetry {

struct Resource {
  std::vector<std::pair<std::string, std::string>> attributes;
};

std::string encode_export_request(const Resource& resource, std::string_view scope_name,
                                  std::span<const SpanData> spans);

// An ExportMetricsServiceRequest: one ResourceMetrics with one ScopeMetrics. Counters are
// monotonic cumulative sums, gauges gauges, histograms cumulative explicit-bucket histograms.
std::string encode_metrics_request(const Resource& resource, std::string_view scope_name,
                                   std::span<const MetricData> metrics);

}  // namespace bw::telemetry
