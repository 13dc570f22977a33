// The process-wide span exporter: OTLP/HTTP with protobuf bodies, in batches, from the
// background runtime.
//
// Finished spans join a bounded queue; a coroutine on the runtime sends them to
// {endpoint}/v1/traces once the first queued span has waited `schedule_delay`, or at once
// when a full batch is queued. One request is in flight at a time. When the queue is full,
// new spans are dropped and counted: a slow or dead collector never grows memory and never
// slows the code that produces spans. A failed export is reported as a debug diagnostic and
// its spans are dropped; nothing is retried.
//
// Thread safety: every function may be called from any thread. submit() never waits for I/O.
// flush() and shutdown() block the calling thread and must not be called on an I/O worker.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>

#include "telemetry/settings.h"
#include "telemetry/span_data.h"

namespace bw::telemetry {

namespace detail {
extern std::atomic<bool> g_export_enabled;
}

// Whether spans are being exported: the one check on the hot path when export is off.
inline bool export_enabled() { return detail::g_export_enabled.load(std::memory_order_relaxed); }

// Replaces the export settings; nothing turns export off. Spans already queued under the
// previous settings are still sent with them, for a short while, in the background.
// Returns false when the HTTP client could not be built (export is then off).
bool configure(std::optional<ExportSettings> settings);

// Queues a finished span, or drops it when export is off or the queue is full.
void submit(SpanData span);

// Waits until every span queued before the call has been sent (or given up), at most
// `timeout`. True when nothing was left waiting.
bool flush(std::chrono::milliseconds timeout);

// Turns export off, sends what is queued and waits for it, at most `timeout`; what is still
// queued then is dropped.
void shutdown(std::chrono::milliseconds timeout);

// Process-wide counts since start-up.
struct ExportStats {
  uint64_t exported_spans = 0;
  uint64_t dropped_spans = 0;  // queue full, export failed, or given up at a deadline
  uint64_t failed_exports = 0;
};
ExportStats stats();

// Set-up from the caller's arguments over the environment: the settings (export turns off
// when there is no endpoint) and the prompt-capture choice. Returns false as configure does.
bool init(const OtelArgs& args);

// The capture_prompts argument of the last init(), if it had one; otherwise the agent
// follows BRASSWICK_OTEL_CAPTURE_PROMPTS.
std::optional<bool> capture_prompts_override();

}  // namespace bw::telemetry
