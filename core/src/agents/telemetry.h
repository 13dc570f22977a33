// The agent's telemetry spans and the capture of prompt and completion texts on them.
//
// Spans go to the process-wide diagnostics facility. A span records nothing when no listener
// is installed at its start, so an agent without observers pays for one atomic load per span.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>

#include "diagnostics/diagnostics.h"
#include "json/json.h"

namespace bw::agents {

// Whether prompts and completions are recorded on spans: BRASSWICK_OTEL_CAPTURE_PROMPTS,
// read on every call, lower-cased (ASCII), equal to "1", "on", "yes" or "true".
bool capture_prompts_enabled();

// `text` unchanged when it has at most 4096 bytes; otherwise its longest prefix of at most
// 4096 bytes that ends on a character boundary, followed by "…[truncated]".
std::string truncate_for_capture(std::string_view text);

// One span, emitted when the object is destroyed (on every path out of the scope it covers,
// failures and cancellation included). Not thread-safe; lives in one coroutine frame.
class AgentSpan {
 public:
  explicit AgentSpan(const char* name);
  AgentSpan(const AgentSpan&) = delete;
  AgentSpan& operator=(const AgentSpan&) = delete;
  ~AgentSpan();

  // False when nobody listens: callers may skip building expensive field values.
  bool active() const { return active_; }
  void record(const char* key, Json value) {
    if (active_) span_.fields.emplace_back(key, std::move(value));
  }

 private:
  bool active_;
  diag::Span span_;
};

}  // namespace bw::agents
