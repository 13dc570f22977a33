// Periodic export of the process's metrics over OTLP/HTTP to {endpoint}/v1/metrics.
//
// While export is on (init_otel with an endpoint), a coroutine on the background runtime asks
// the metrics source for every collector's data each OTEL_METRIC_EXPORT_INTERVAL (60 s by
// default) and posts it, cumulative, one request at a time. Recording a metric never waits for
// any of this: the source copies the collectors' maps under their own locks when an export is
// due. A failed export is reported as a debug diagnostic; the next one carries the totals.
//
// Thread safety: every function may be called from any thread; shutdown_metrics() blocks and
// must not be called on an I/O worker.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "runtime/per_process.h"
#include "telemetry/metric_data.h"
#include "telemetry/settings.h"

namespace bw::telemetry {

// Where the data comes from: installed once by the metrics collectors (the core's telemetry
// does not know their type). Called on a runtime thread; must not block for long.
using MetricsSource = std::vector<MetricData> (*)();
void set_metrics_source(MetricsSource source);

// Starts exporting under `settings` through `http`, or stops (nullopt); replaces the previous
// set-up, which stops at once.
void configure_metrics(const std::optional<ExportSettings>& settings,
                       std::shared_ptr<http::Client> http);

namespace detail {
void renew_metrics_export();
}

// Called by each recording: a child made by fork() goes on exporting what its parent exported,
// from its first recording on (the parent's loop ran on a runtime the child does not have).
inline void renew_metrics_export_after_fork() {
  if (rt::process_generation() != 0) [[unlikely]] detail::renew_metrics_export();
}

// Stops exporting after one last export of the current totals, waiting at most `timeout`.
void shutdown_metrics(std::chrono::milliseconds timeout);

}  // namespace bw::telemetry
