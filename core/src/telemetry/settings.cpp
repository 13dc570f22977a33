/*
 * Merges the caller's telemetry arguments with the environment into one ExportSettings. Arguments
 * win field by field. Endpoint, headers, service name and resource attributes come from
 * OtelConfig, while the batch limits, timeout and intervals are read straight from numeric
 * variables through tune. percent_decode serves only header values taken from the environment.
 */
#include "telemetry/settings.h"

#include <algorithm>

#include "config/sources.h"
#include "text/ascii.h"

namespace bw::telemetry {
namespace {

// The variable `name` as a number; nothing when it is unset, empty or not a number.
std::optional<uint64_t> env_number(config::ConfigEnv& env, const char* name) {
  auto raw = env.var(name);
  if (!raw || raw->empty()) return std::nullopt;
  return config::parse_u64(*raw);
}

template <class T>
void tune(config::ConfigEnv& env, const char* name, T& field, bool allow_zero) {
  auto v = env_number(env, name);
  // A missing or unparsable variable, or zero where zero is not allowed, leaves the field at its
  // default.
  if (!v || (*v == 0 && !allow_zero)) return;
  // Far beyond any useful value, and small enough for deadline arithmetic.
  constexpr uint64_t kCap = uint64_t{1} << 31;
  // Clamped to 2^31, so 9999999999 becomes 2147483648. T(...) builds either a size_t or a
  // milliseconds duration from the count.
  field = T(std::min(*v, kCap));
}

}  // namespace

std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // i + 2 < size checks that both digits exist, so in "%4" the "%" is copied as it is.
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = text::hex_value(s[i + 1]), lo = text::hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

std::optional<ExportSettings> resolve_settings(const OtelArgs& args,
                                               const std::optional<OtelConfig>& env_otel,
                                               config::ConfigEnv& env) {
  const OtelConfig from_env = env_otel.value_or(OtelConfig{});
  const std::optional<std::string>& endpoint = args.endpoint ? args.endpoint : from_env.endpoint;
  if (!endpoint || endpoint->empty()) return std::nullopt;

  ExportSettings s;
  std::string_view base = *endpoint;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  s.traces_url = std::string(base) + "/v1/traces";
  s.metrics_url = std::string(base) + "/v1/metrics";

  // Argument headers replace the environment's entirely; the two sets are not merged.
  if (args.headers) {
    for (const auto& [k, v] : *args.headers) s.headers.emplace_back(k, v);
  } else {
    for (const auto& [k, v] : from_env.headers) s.headers.emplace_back(k, percent_decode(v));
  }
  // An empty name cannot be sent; a Content-Type of the caller's would break the body.
  std::erase_if(s.headers, [](const auto& h) {
    return h.first.empty() || text::equals_ignore_case(h.first, "content-type");
  });
  // Pairs sort by name, then by value; duplicate names are kept.
  std::sort(s.headers.begin(), s.headers.end());

  const StringMap& attributes =
      args.resource_attributes ? *args.resource_attributes : from_env.resource_attributes;
  std::string service;
  // service.name precedence: the argument, then the environment's service name, then a
  // service.name resource attribute, then kUnknownService. Whichever wins, that attribute is
  // skipped below, so the name appears exactly once, first.
  if (args.service_name) {
    service = *args.service_name;
  } else if (from_env.service_name) {
    service = *from_env.service_name;
  } else if (auto it = attributes.find("service.name"); it != attributes.end()) {
    service = it->second;
  } else {
    service = kUnknownService;
  }
  s.resource.attributes.emplace_back("service.name", std::move(service));
  std::vector<std::pair<std::string, std::string>> rest;
  for (const auto& [k, v] : attributes) {
    if (k != "service.name") rest.emplace_back(k, v);
  }
  std::sort(rest.begin(), rest.end());
  s.resource.attributes.insert(s.resource.attributes.end(), rest.begin(), rest.end());

  tune(env, "OTEL_EXPORTER_OTLP_TIMEOUT", s.export_timeout, false);
  tune(env, "OTEL_BSP_SCHEDULE_DELAY", s.schedule_delay, true);
  tune(env, "OTEL_METRIC_EXPORT_INTERVAL", s.metric_interval, false);
  tune(env, "OTEL_BSP_MAX_QUEUE_SIZE", s.max_queue, false);
  tune(env, "OTEL_BSP_MAX_EXPORT_BATCH_SIZE", s.max_batch, false);
  // A batch is never allowed to exceed the queue that feeds it.
  s.max_batch = std::min(s.max_batch, s.max_queue);
  return s;
}

}  // namespace bw::telemetry
