/*
 * Implements the prompt-capture switches and the two span guards. AgentSpan decides at
 * construction whether to record anything and gathers fields while it lives. Its destructor hands
 * the span to the exporter, when export was on at the start, and then to the diagnostics facility.
 * RunSpan only exports. Times come from the wall clock in microseconds and are multiplied by 1000
 * for the exported nanoseconds.
 */
#include "agents/telemetry.h"

#include <algorithm>
#include <cstdlib>

#include "telemetry/exporter.h"
#include "text/clock.h"
#include "text/utf8.h"

namespace bw::agents {

bool capture_prompts_enabled() {
  const char* raw = std::getenv("BRASSWICK_OTEL_CAPTURE_PROMPTS");
  if (raw == nullptr) return false;
  std::string_view v(raw);
  // The longest accepted value, "true", has 4 bytes, so longer values are rejected before
  // lower-casing: "TRUE" passes, "enabled" does not.
  if (v.size() > 4) return false;
  std::string lower;
  for (char c : v) lower += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return lower == "1" || lower == "on" || lower == "yes" || lower == "true";
}

std::string truncate_for_capture(std::string_view text) {
  constexpr size_t kLimit = 4096;
  if (text.size() <= kLimit) return std::string(text);
  std::string out(text::utf8_prefix(text, kLimit));
  out += "\xE2\x80\xA6[truncated]";
  return out;
}

bool capture_prompts() {
  // value_or evaluates its argument first, so the environment variable is read even when the
  // set-up has made a choice.
  return telemetry::capture_prompts_override().value_or(capture_prompts_enabled());
}

AgentSpan::AgentSpan(const char* name, const telemetry::SpanContext& parent,
                     telemetry::SpanKind kind)
    : exporting_(telemetry::export_enabled()),
      active_(exporting_ || diag::has_listener()),
      kind_(kind) {
  if (!active_) return;
  if (exporting_) {
    context_.trace_id =
        telemetry::is_valid(parent.trace_id) ? parent.trace_id : telemetry::new_trace_id();
    context_.span_id = telemetry::new_span_id();
    parent_ = parent.span_id;
  }
  span_.name = name;
  span_.level = diag::Level::kInfo;
  span_.start_us = unix_micros();
}

AgentSpan::~AgentSpan() {
  if (!active_) return;
  span_.end_us = unix_micros();
  // The wall clock can step backwards; the clamp keeps the end at or after the start.
  if (span_.end_us < span_.start_us) span_.end_us = span_.start_us;
  try {
    if (exporting_) {
      telemetry::SpanData out;
      out.name = span_.name;
      out.context = context_;
      out.parent_span_id = parent_;
      out.kind = kind_;
      out.start_unix_nanos = span_.start_us * 1000;
      out.end_unix_nanos = span_.end_us * 1000;
      // While a diagnostics listener exists, the fields are copied, because span_ is emitted to it
      // below with them; otherwise they are moved.
      if (diag::has_listener()) {
        out.attributes = span_.fields;
      } else {
        out.attributes = std::move(span_.fields);
      }
      if (error_) {
        out.error = true;
        out.error_message = std::move(*error_);
      }
      telemetry::submit(std::move(out));
    }
    diag::emit_span(std::move(span_));
  } catch (...) {
    // A listener or exporter failure must not escape a destructor; the span is simply lost.
  }
}

RunSpan::RunSpan(const std::string& agent_name) : exporting_(telemetry::export_enabled()) {
  if (!exporting_) return;
  context_.trace_id = telemetry::new_trace_id();
  context_.span_id = telemetry::new_span_id();
  agent_name_ = agent_name;
  start_us_ = unix_micros();
}

RunSpan::~RunSpan() {
  if (!exporting_) return;
  try {
    telemetry::SpanData out;
    out.name = "invoke_agent " + agent_name_;
    out.context = context_;
    out.start_unix_nanos = start_us_ * 1000;
    out.end_unix_nanos = std::max(start_us_, unix_micros()) * 1000;
    out.attributes.emplace_back("gen_ai.operation.name", "invoke_agent");
    out.attributes.emplace_back("gen_ai.agent.name", agent_name_);
    if (error_) {
      out.error = true;
      out.error_message = std::move(*error_);
    }
    telemetry::submit(std::move(out));
  } catch (...) {
    // Must not escape a destructor; the span is simply lost.
  }
}

}  // namespace bw::agents
