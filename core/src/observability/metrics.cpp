/*
 * In-memory counters, gauges and histograms, and their export. Each MetricsCollector holds a
 * shared State, a mutex plus a map keyed by the optionally prefixed name, and copies of a
 * collector share it. Every write locks that mutex and goes through `entry_locked`, which creates
 * the entry on first use and stamps the update time. `make_state` adds a weak reference to each
 * state to a process-wide list and, on its first run, installs `export_all` as the telemetry
 * metrics source. `export_all` walks that list to turn every live collector's entries into
 * exporter records.
 */
#include "observability/metrics.h"

#include <algorithm>

#include <time.h>

#include <cfloat>
#include <cmath>

#include "telemetry/metrics_exporter.h"
#include "text/clock.h"
#include "text/number_format.h"

namespace bw::observability {
namespace {

// The update time is never shown; a coarse clock keeps it off the hot path.
int64_t monotonic_ns() {
  timespec ts{};
#ifdef CLOCK_MONOTONIC_COARSE
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
#else
  clock_gettime(CLOCK_MONOTONIC, &ts);
#endif
  // Seconds are scaled to nanoseconds in 64 bits before adding the fraction.
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

}  // namespace

// One shared empty map lets the unlabelled overloads pass a reference without building a map on
// every call.
const Labels MetricsCollector::kNoLabels;

// Starting min at DBL_MAX and max at -DBL_MAX makes the first finite observation replace both. An
// empty histogram still shows these extremes in debug and export.
HistogramData::HistogramData() : min(DBL_MAX), max(-DBL_MAX) {
  for (size_t i = 0; i < kBounds.size(); ++i) buckets[i] = Bucket{kBounds[i], 0};
}

void HistogramData::observe(double value) {
  ++count;
  sum += value;
  // std::fmin/fmax ignore a NaN operand.
  min = std::fmin(min, value);
  max = std::fmax(max, value);
  // Buckets are cumulative. A value of 7 counts in the buckets bounded 10 through 1000 (seven of
  // the nine), 0.5 counts in all nine, and 2000 counts in none.
  for (auto& b : buckets) {
    if (b.upper_bound >= value) ++b.count;
  }
}

std::string HistogramData::debug() const {
  std::string out = "HistogramData { count: " + std::to_string(count) +
                    ", sum: " + text::format_debug(sum) + ", min: " + text::format_debug(min) +
                    ", max: " + text::format_debug(max) + ", buckets: [";
  for (size_t i = 0; i < buckets.size(); ++i) {
    if (i) out += ", ";
    out += '(';
    out += text::format_debug(buckets[i].upper_bound);
    out += ", ";
    out += std::to_string(buckets[i].count);
    out += ')';
  }
  out += "] }";
  return out;
}

std::string MetricValue::debug() const {
  // The histogram case falls out of the switch, so every enum value reaches a return.
  switch (kind()) {
    case Kind::kCounter:
      return "Counter(" + std::to_string(std::get<uint64_t>(value)) + ")";
    case Kind::kGauge:
      return "Gauge(" + text::format_debug(std::get<double>(value)) + ")";
    case Kind::kHistogram:
      break;
  }
  return "Histogram(" + std::get<HistogramData>(value).debug() + ")";
}

std::optional<uint64_t> MetricsSnapshot::counter(std::string_view name) const {
  // The transparent `std::less<>` comparator lets a string_view look up the map without building a
  // string.
  auto it = metrics.find(name);
  if (it == metrics.end() || it->second.kind() != MetricValue::Kind::kCounter) return std::nullopt;
  return std::get<uint64_t>(it->second.value);
}

std::optional<double> MetricsSnapshot::gauge(std::string_view name) const {
  auto it = metrics.find(name);
  if (it == metrics.end() || it->second.kind() != MetricValue::Kind::kGauge) return std::nullopt;
  return std::get<double>(it->second.value);
}

namespace {

// Weak references keep the list from extending a state's life, so export sees only collectors that
// some owner still holds.
struct LiveCollectors {
  std::mutex mu;
  std::vector<std::weak_ptr<void>> states;  // guarded by mu; pruned as collectors go
};

LiveCollectors& live() {
  static auto* l = new LiveCollectors();  // leaked: the exporter may read it at exit
  return *l;
}

}  // namespace

std::shared_ptr<MetricsCollector::State> MetricsCollector::make_state() {
  // A function-local static is initialised once even under concurrent first calls, so the source
  // is installed exactly once.
  static const bool installed = (telemetry::set_metrics_source(&MetricsCollector::export_all), true);
  (void)installed;
  auto state = std::make_shared<State>();
  // Start time for the cumulative series; it has microsecond resolution scaled to nanoseconds.
  state->created_unix_nanos = unix_micros() * 1000;
  LiveCollectors& l = live();
  std::lock_guard lock(l.mu);
  // Dead entries are pruned whenever a collector is made, so the list tracks the live set instead
  // of growing forever.
  std::erase_if(l.states, [](const std::weak_ptr<void>& w) { return w.expired(); });
  l.states.push_back(state);
  return state;
}

std::vector<telemetry::MetricData> MetricsCollector::export_all() {
  // Strong references are taken under the list lock, which is then released. Each state's own
  // mutex is taken one at a time, so the two locks are never held together.
  std::vector<std::shared_ptr<State>> states;
  {
    LiveCollectors& l = live();
    std::lock_guard lock(l.mu);
    for (const auto& w : l.states) {
      if (auto s = w.lock()) states.push_back(std::static_pointer_cast<State>(s));
    }
  }
  std::vector<telemetry::MetricData> out;
  const uint64_t now = unix_micros() * 1000;
  for (const auto& state : states) {
    std::lock_guard lock(state->mu);
    for (const auto& [key, entry] : state->metrics) {
      telemetry::MetricData m;
      m.name = key;
      m.start_unix_nanos = state->created_unix_nanos;
      m.time_unix_nanos = now;
      for (const auto& [k, v] : entry.labels) m.attributes.emplace_back(k, v);
      switch (entry.value.kind()) {
        case MetricValue::Kind::kCounter:
          m.kind = telemetry::MetricData::Kind::kCounter;
          m.counter = std::get<uint64_t>(entry.value.value);
          break;
        case MetricValue::Kind::kGauge:
          m.kind = telemetry::MetricData::Kind::kGauge;
          m.gauge = std::get<double>(entry.value.value);
          break;
        case MetricValue::Kind::kHistogram: {
          const HistogramData& h = std::get<HistogramData>(entry.value.value);
          m.kind = telemetry::MetricData::Kind::kHistogram;
          m.count = h.count;
          m.sum = h.sum;
          m.min = h.min;
          m.max = h.max;
          // OTLP counts each bucket on its own, plus one above the last bound.
          uint64_t below = 0;
          for (const auto& b : h.buckets) {
            m.bounds.push_back(b.upper_bound);
            // Cumulative counts are turned into per-bucket ones. For observations 0.5, 3, 3 and
            // 2000, the cumulative counts 1, 3, 3, … become 1, 2, 0, …, and the extra bucket gets
            // 4 − 3 = 1.
            m.bucket_counts.push_back(b.count - below);
            below = b.count;
          }
          // The comparison keeps the extra bucket from wrapping below zero.
          m.bucket_counts.push_back(h.count >= below ? h.count - below : 0);
          break;
        }
      }
      out.push_back(std::move(m));
    }
  }
  return out;
}

// Every newly built collector registers a fresh state; only copies share one.
MetricsCollector::MetricsCollector() : state_(make_state()) {}

// The prefixed collector has its own state, separate from any existing collector.
MetricsCollector MetricsCollector::with_prefix(std::string prefix) {
  MetricsCollector c;
  c.prefix_ = std::move(prefix);
  return c;
}

// With prefix "db", "queries" becomes "db_queries" in `key_buf_`. The returned view lasts only
// until the next call on this object, which is why callers hold the lock.
std::string_view MetricsCollector::key_locked(std::string_view name) const {
  if (!prefix_) return name;
  key_buf_.assign(*prefix_);
  key_buf_ += '_';
  key_buf_ += name;
  return key_buf_;
}

// Labels are stored only when the entry is created, and later calls' labels are ignored. The
// update time is refreshed on every call.
MetricsCollector::Entry& MetricsCollector::entry_locked(std::string_view name,
                                                        const Labels& labels,
                                                        MetricValue (*initial)()) {
  std::string_view key = key_locked(name);
  int64_t now = monotonic_ns();
  auto it = state_->metrics.find(key);
  if (it == state_->metrics.end()) {
    // The key is copied into the map because the view may point into `key_buf_` or the caller's
    // memory.
    it = state_->metrics.emplace(std::string(key), Entry{initial(), labels, now}).first;
  }
  it->second.updated_ns = now;
  return it->second;
}

const MetricsCollector::Entry* MetricsCollector::find_locked(std::string_view name) const {
  std::string_view key = key_locked(name);
  auto it = state_->metrics.find(key);
  return it == state_->metrics.end() ? nullptr : &it->second;
}

void MetricsCollector::increment_with_labels(std::string_view name, uint64_t value,
                                             const Labels& labels) {
  telemetry::renew_metrics_export_after_fork();
  std::lock_guard lock(state_->mu);
  Entry& e = entry_locked(name, labels, [] { return MetricValue::counter(0); });
  if (auto* c = std::get_if<uint64_t>(&e.value.value)) *c += value;  // wraps
}

void MetricsCollector::gauge_with_labels(std::string_view name, double value,
                                         const Labels& labels) {
  telemetry::renew_metrics_export_after_fork();
  std::lock_guard lock(state_->mu);
  Entry& e = entry_locked(name, labels, [] { return MetricValue::gauge(0.0); });
  // The entry is made as gauge 0 and then overwritten; an existing counter or histogram becomes a
  // gauge but keeps its original labels.
  e.value = MetricValue::gauge(value);
}

void MetricsCollector::record_histogram_with_labels(std::string_view name, double value,
                                                    const Labels& labels) {
  telemetry::renew_metrics_export_after_fork();
  std::lock_guard lock(state_->mu);
  Entry& e = entry_locked(name, labels, [] { return MetricValue::histogram(HistogramData()); });
  if (auto* h = std::get_if<HistogramData>(&e.value.value)) h->observe(value);
}

MetricsSnapshot MetricsCollector::snapshot() const {
  MetricsSnapshot snap;
  std::lock_guard lock(state_->mu);
  // Only values are copied, under the stored (prefixed) keys; labels are left out.
  for (const auto& [key, entry] : state_->metrics) snap.metrics.emplace(key, entry.value);
  snap.timestamp_ms = unix_millis();
  return snap;
}

std::vector<MetricsCollector::Series> MetricsCollector::series() const {
  std::vector<Series> out;
  {
    std::lock_guard lock(state_->mu);
    out.reserve(state_->metrics.size());
    for (const auto& [key, entry] : state_->metrics) out.push_back({key, entry.value, entry.labels});
  }
  // The map's order is unspecified, so sorting by key gives stable output and decides which key
  // wins a name clash in Prometheus rendering.
  std::sort(out.begin(), out.end(), [](const Series& a, const Series& b) { return a.key < b.key; });
  return out;
}

std::optional<uint64_t> MetricsCollector::get_counter(std::string_view name) const {
  std::lock_guard lock(state_->mu);
  const Entry* e = find_locked(name);
  if (!e || e->value.kind() != MetricValue::Kind::kCounter) return std::nullopt;
  return std::get<uint64_t>(e->value.value);
}

std::optional<double> MetricsCollector::get_gauge(std::string_view name) const {
  std::lock_guard lock(state_->mu);
  const Entry* e = find_locked(name);
  if (!e || e->value.kind() != MetricValue::Kind::kGauge) return std::nullopt;
  return std::get<double>(e->value.value);
}

// The labels from when the entry was created, not from any later call.
std::optional<Labels> MetricsCollector::labels(std::string_view name) const {
  std::lock_guard lock(state_->mu);
  const Entry* e = find_locked(name);
  if (!e) return std::nullopt;
  return e->labels;
}

}  // namespace bw::observability
