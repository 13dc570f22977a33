// The Prometheus text exposition format (version 0.0.4) of a metrics collector, for a web
// application's /metrics page.
//
// Names are sanitised to [a-zA-Z_:][a-zA-Z0-9_:]* and label names to [a-zA-Z_][a-zA-Z0-9_]*
// (other characters become '_', a leading digit gets a '_' in front, and a label name that
// starts with the reserved "__" gets "label" in front); label values are escaped. Two keys
// that sanitise to the same name keep the first (in key order) only: one family, one series.
// A histogram's buckets are cumulative with a "+Inf" bucket equal to its count.
#pragma once

#include <string>
#include <string_view>

#include "observability/metrics.h"

namespace bw::observability {

std::string render_prometheus(const MetricsCollector& collector);

std::string prometheus_metric_name(std::string_view name);
std::string prometheus_label_name(std::string_view name);

}  // namespace bw::observability
