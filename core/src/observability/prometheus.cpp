/*
 * Renders a collector in the Prometheus text format. `render_prometheus` walks the key-sorted
 * series and sanitises each key into a metric name, skipping later keys that collapse to a name
 * already written. It emits a TYPE line and then the samples through `put_sample`, which writes
 * the name, escaped labels, an optional `le` label and the value. A histogram becomes one line per
 * bucket plus "+Inf", `_sum` and `_count`.
 */
#include "observability/prometheus.h"

#include <fmt/format.h>

#include <cmath>
#include <set>

namespace bw::observability {
namespace {

// The underscore counts as a letter, so it is allowed first and anywhere after.
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// "2xx.rate" becomes "_2xx_rate" and an empty name becomes "_". A colon survives only when
// `colon_ok` is set, which is true for metric names but not label names.
std::string sanitise(std::string_view name, bool colon_ok) {
  std::string out;
  out.reserve(name.size() + 1);
  if (name.empty() || is_digit(name[0])) out += '_';
  for (char c : name) out += is_alpha(c) || is_digit(c) || (colon_ok && c == ':') ? c : '_';
  return out;
}

// NaN and the infinities use the format's spellings; other values use fmt's shortest round-trip
// form, so 5.0 prints as "5".
void put_number(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
  } else if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
  } else {
    fmt::format_to(std::back_inserter(out), "{}", v);
  }
}

// Escapes backslash, double quote and newline; a"b becomes a\"b.
void put_label_value(std::string& out, std::string_view v) {
  for (char c : v) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
}

// `{a="x",b="y"` without the closing brace, or "" without labels; `extra` joins last.
void put_labels(std::string& out, const Labels& labels, bool histogram) {
  // Labels come out in the map's order, sorted by their unsanitised keys.
  bool first = true;
  for (const auto& [k, v] : labels) {
    out += first ? '{' : ',';
    first = false;
    std::string name = prometheus_label_name(k);
    // "le" names a histogram's buckets.
    if (histogram && name == "le") name = "_le";
    out += name;
    out += "=\"";
    put_label_value(out, v);
    out += '"';
  }
}

// The value comes through a callback so each caller chooses integer or float output. Labels are
// detected by the growth of `out`, so no labels plus le "5" gives name{le="5"}.
void put_sample(std::string& out, std::string_view name, const Labels& labels, bool histogram,
                std::string_view le, auto&& value) {
  out += name;
  size_t before = out.size();
  put_labels(out, labels, histogram);
  bool has_labels = out.size() != before;
  if (!le.empty()) {
    out += has_labels ? ",le=\"" : "{le=\"";
    out += le;
    out += '"';
    has_labels = true;
  }
  if (has_labels) out += '}';
  out += ' ';
  value(out);
  out += '\n';
}

}  // namespace

std::string prometheus_metric_name(std::string_view name) { return sanitise(name, true); }

std::string prometheus_label_name(std::string_view name) {
  std::string out = sanitise(name, false);
  if (out.starts_with("__")) out.insert(0, "label");
  return out;
}

std::string render_prometheus(const MetricsCollector& collector) {
  std::string out;
  std::set<std::string> seen;
  for (const auto& s : collector.series()) {
    std::string name = prometheus_metric_name(s.key);
    // "a.b" and "a_b" both become "a_b". Since series are sorted and '.' sorts before '_', "a.b"
    // is kept.
    if (!seen.insert(name).second) continue;
    switch (s.value.kind()) {
      case MetricValue::Kind::kCounter: {
        uint64_t v = std::get<uint64_t>(s.value.value);
        fmt::format_to(std::back_inserter(out), "# TYPE {} counter\n", name);
        put_sample(out, name, s.labels, false, "", [&](std::string& o) { o += std::to_string(v); });
        break;
      }
      case MetricValue::Kind::kGauge: {
        double v = std::get<double>(s.value.value);
        fmt::format_to(std::back_inserter(out), "# TYPE {} gauge\n", name);
        put_sample(out, name, s.labels, false, "", [&](std::string& o) { put_number(o, v); });
        break;
      }
      case MetricValue::Kind::kHistogram: {
        const HistogramData& h = std::get<HistogramData>(s.value.value);
        fmt::format_to(std::back_inserter(out), "# TYPE {} histogram\n", name);
        std::string bucket = name + "_bucket";
        // The stored buckets are already cumulative, so each is written as-is. Observations above
        // 1000 appear only in "+Inf", which equals the count.
        for (const auto& b : h.buckets) {
          std::string le;
          put_number(le, b.upper_bound);
          put_sample(out, bucket, s.labels, true, le,
                     [&](std::string& o) { o += std::to_string(b.count); });
        }
        put_sample(out, bucket, s.labels, true, "+Inf",
                   [&](std::string& o) { o += std::to_string(h.count); });
        // Passing `histogram` as true here renames a user "le" label the same way as on the bucket
        // lines, so all the family's lines carry the same labels.
        put_sample(out, name + "_sum", s.labels, true, "",
                   [&](std::string& o) { put_number(o, h.sum); });
        put_sample(out, name + "_count", s.labels, true, "",
                   [&](std::string& o) { o += std::to_string(h.count); });
        break;
      }
    }
  }
  return out;
}

}  // namespace bw::observability
