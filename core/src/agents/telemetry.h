// The agent's telemetry spans and the capture of prompt and completion texts on them.
//
// Spans go to the process-wide diagnostics facility and, while export is on, to the span
// exporter. A span records nothing when neither listens at its start, so an agent without
// observers pays for two atomic loads per span.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "diagnostics/diagnostics.h"
#include "json/json.h"
#include "telemetry/span_context.h"
#include "telemetry/span_data.h"

namespace bw::agents {

// Whether prompts and completions are recorded on spans: BRASSWICK_OTEL_CAPTURE_PROMPTS,
// read on every call, lower-cased (ASCII), equal to "1", "on", "yes" or "true".
bool capture_prompts_enabled();

// `text` unchanged when it has at most 4096 bytes; otherwise its longest prefix of at most
// 4096 bytes that ends on a character boundary, followed by "…[truncated]".
std::string truncate_for_capture(std::string_view text);

// Whether prompts and completions are recorded: the set-up's capture_prompts choice when it
// made one, otherwise capture_prompts_enabled().
bool capture_prompts();

// One span, emitted when the object is destroyed (on every path out of the scope it covers,
// failures and cancellation included). Not thread-safe; lives in one coroutine frame.
class AgentSpan {
 public:
  // While export is on, the span belongs to `parent`'s trace (a new one when that trace id
  // is invalid) and is the child of `parent`'s span when that span id is valid.
  AgentSpan(const char* name, const telemetry::SpanContext& parent,
            telemetry::SpanKind kind = telemetry::SpanKind::kInternal);
  AgentSpan(const AgentSpan&) = delete;
  AgentSpan& operator=(const AgentSpan&) = delete;
  ~AgentSpan();

  // False when nobody listens: callers may skip building expensive field values.
  bool active() const { return active_; }
  void record(const char* key, Json value) {
    if (active_) span_.fields.emplace_back(key, std::move(value));
  }
  // Marks the exported span as failed.
  void set_error(std::string message) {
    if (exporting_) error_ = std::move(message);
  }
  // This span's identity; invalid (all zero) when it is not exported.
  const telemetry::SpanContext& context() const { return context_; }

 private:
  bool exporting_;
  bool active_;
  telemetry::SpanKind kind_;
  telemetry::SpanContext context_;
  telemetry::SpanId parent_{};
  std::optional<std::string> error_;
  diag::Span span_;
};

// The root span of one agent run ("invoke_agent {agent name}", after the OpenTelemetry GenAI
// conventions), over its "agent.step" spans, so that a tracing backend shows one tree per run.
// Exported only (the diagnostics facility sees the steps, as before); inert when export is off
// at its start. Submitted when destroyed, on every path out of the run.
class RunSpan {
 public:
  explicit RunSpan(const std::string& agent_name);
  RunSpan(const RunSpan&) = delete;
  RunSpan& operator=(const RunSpan&) = delete;
  ~RunSpan();

  void set_error(std::string message) { error_ = std::move(message); }
  // Invalid (all zero) when export is off.
  const telemetry::SpanContext& context() const { return context_; }

 private:
  bool exporting_;
  telemetry::SpanContext context_;
  std::string agent_name_;
  uint64_t start_us_ = 0;
  std::optional<std::string> error_;
};

}  // namespace bw::agents
