// Metric data points as the metrics exporter sends them (cumulative temporality).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace bw::telemetry {

struct MetricData {
  enum class Kind : uint8_t { kCounter, kGauge, kHistogram };

  std::string name;
  Kind kind = Kind::kCounter;
  std::vector<std::pair<std::string, std::string>> attributes;
  uint64_t start_unix_nanos = 0;  // when counting began (the collector's creation)
  uint64_t time_unix_nanos = 0;
  uint64_t counter = 0;
  double gauge = 0;
  // Histogram: per-bucket counts (not cumulative), one more than `bounds` (the last counts
  // what lies above every bound).
  uint64_t count = 0;
  double sum = 0;
  double min = 0, max = 0;  // sent only when count > 0
  std::vector<double> bounds;
  std::vector<uint64_t> bucket_counts;
};

}  // namespace bw::telemetry
