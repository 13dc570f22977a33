// Where and how spans are exported: the arguments of the telemetry set-up laid over the
// OTEL_* environment variables. Pure apart from the environment interface it is given.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "config/config_env.h"
#include "config/wick_config.h"
#include "telemetry/otlp_proto.h"
#include "transport/http_client.h"

namespace bw::telemetry {

// What the caller gave; an unset field falls back to its environment variable.
struct OtelArgs {
  std::optional<std::string> endpoint;
  std::optional<StringMap> headers;
  std::optional<std::string> service_name;
  std::optional<StringMap> resource_attributes;
  std::optional<bool> capture_prompts;
};

struct ExportSettings {
  std::string traces_url;  // {endpoint}/v1/traces
  std::string metrics_url;  // {endpoint}/v1/metrics
  http::Headers headers;   // sorted by name; Content-Type is added when sending
  Resource resource;       // service.name first, then the others sorted by key
  size_t max_queue = 2048;
  size_t max_batch = 512;
  std::chrono::milliseconds schedule_delay{5000};
  std::chrono::milliseconds export_timeout{10000};
  std::chrono::milliseconds metric_interval{60000};  // OTEL_METRIC_EXPORT_INTERVAL
};

inline constexpr const char* kUnknownService = "unknown_service";

// Settings for exporting, or nothing when no endpoint is given anywhere (an empty endpoint
// argument counts as "none" and does not fall back). `env_otel` is the environment's
// telemetry configuration; the variables OTEL_EXPORTER_OTLP_TIMEOUT, OTEL_BSP_SCHEDULE_DELAY
// (milliseconds), OTEL_BSP_MAX_QUEUE_SIZE and OTEL_BSP_MAX_EXPORT_BATCH_SIZE tune the batching
// and are read from `env`. Header values from the environment are percent-decoded, as
// OTEL_EXPORTER_OTLP_HEADERS specifies; header values given as arguments are used as they are.
std::optional<ExportSettings> resolve_settings(const OtelArgs& args,
                                               const std::optional<OtelConfig>& env_otel,
                                               config::ConfigEnv& env);

// %XX sequences decoded; a "%" not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view s);

}  // namespace bw::telemetry
