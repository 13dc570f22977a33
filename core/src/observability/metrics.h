// Named counters, gauges and histograms kept in memory.
//
// Thread safety: MetricsCollector may be used from any thread (one mutex guards the map, and
// copies of a collector share it). HistogramData and MetricValue are plain values.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "telemetry/metric_data.h"

namespace bw::observability {

// Cumulative buckets with fixed upper bounds and no overflow bucket: an observation above the
// last bound counts in count, sum, min and max only.
struct HistogramData {
  static constexpr std::array<double, 9> kBounds = {1, 5, 10, 25, 50, 100, 250, 500, 1000};
  struct Bucket {
    double upper_bound;
    uint64_t count;
  };

  HistogramData();
  // NaN leaves min and max alone and lands in no bucket, but still counts and joins the sum.
  void observe(double value);
  // HistogramData { count: 2, sum: 3.0, min: 1.0, max: 2.0, buckets: [(1.0, 1), ...] }
  std::string debug() const;

  uint64_t count = 0;
  double sum = 0.0;
  double min;
  double max;
  std::array<Bucket, kBounds.size()> buckets;
};

struct MetricValue {
  enum class Kind : uint8_t { kCounter, kGauge, kHistogram };

  static MetricValue counter(uint64_t v) { return MetricValue{v}; }
  static MetricValue gauge(double v) { return MetricValue{v}; }
  static MetricValue histogram(HistogramData h) { return MetricValue{std::move(h)}; }

  Kind kind() const { return static_cast<Kind>(value.index()); }
  // Counter(5), Gauge(0.75), Histogram(HistogramData { ... })
  std::string debug() const;

  std::variant<uint64_t, double, HistogramData> value;
};

using Labels = std::map<std::string, std::string>;

struct MetricsSnapshot {
  std::optional<uint64_t> counter(std::string_view name) const;
  std::optional<double> gauge(std::string_view name) const;

  std::map<std::string, MetricValue, std::less<>> metrics;
  uint64_t timestamp_ms = 0;
};

class MetricsCollector {
 public:
  MetricsCollector();
  // Names are stored as "<prefix>_<name>".
  static MetricsCollector with_prefix(std::string prefix);

  // A counter adds with wrap-around; a name that holds another kind is left unchanged.
  void increment(std::string_view name, uint64_t value) {
    increment_with_labels(name, value, kNoLabels);
  }
  void increment_with_labels(std::string_view name, uint64_t value, const Labels& labels);
  // Replaces whatever the name held.
  void gauge(std::string_view name, double value) { gauge_with_labels(name, value, kNoLabels); }
  void gauge_with_labels(std::string_view name, double value, const Labels& labels);
  // Observes into a histogram; a name that holds another kind is left unchanged.
  void record_histogram(std::string_view name, double value) {
    record_histogram_with_labels(name, value, kNoLabels);
  }
  void record_histogram_with_labels(std::string_view name, double value, const Labels& labels);

  MetricsSnapshot snapshot() const;
  // Every entry with its labels, sorted by key: what an exporter sends.
  struct Series {
    std::string key;
    MetricValue value;
    Labels labels;
  };
  std::vector<Series> series() const;

  // Every live collector's entries, for the metrics exporter (installed as its source by the
  // first collector made).
  static std::vector<telemetry::MetricData> export_all();
  // Point reads of one key: the same answers as snapshot().counter(name) / .gauge(name).
  std::optional<uint64_t> get_counter(std::string_view name) const;
  std::optional<double> get_gauge(std::string_view name) const;
  // The labels given when the entry was created.
  std::optional<Labels> labels(std::string_view name) const;

 private:
  static const Labels kNoLabels;

  struct Entry {
    MetricValue value;
    Labels labels;
    int64_t updated_ns;  // monotonic
  };
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using Map = std::unordered_map<std::string, Entry, Hash, std::equal_to<>>;
  struct State {
    std::mutex mu;
    Map metrics;  // guarded by mu
    uint64_t created_unix_nanos = 0;
  };
  // Registers a new collector's state with the exporter's list of live collectors.
  static std::shared_ptr<State> make_state();

  // The entry for `name` (created holding `initial` when absent); call with the lock held.
  Entry& entry_locked(std::string_view name, const Labels& labels, MetricValue (*initial)());
  const Entry* find_locked(std::string_view name) const;

  std::optional<std::string> prefix_;
  std::shared_ptr<State> state_;
  // The stored key of `name` (the prefix joined on), in key_buf_ when there is a prefix.
  std::string_view key_locked(std::string_view name) const;
  mutable std::string key_buf_;  // the prefixed key; used with the lock held
};

}  // namespace bw::observability
