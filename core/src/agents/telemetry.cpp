#include "agents/telemetry.h"

#include <cstdlib>

#include "text/clock.h"
#include "text/repr.h"

namespace bw::agents {

bool capture_prompts_enabled() {
  const char* raw = std::getenv("BRASSWICK_OTEL_CAPTURE_PROMPTS");
  if (raw == nullptr) return false;
  std::string_view v(raw);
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

AgentSpan::AgentSpan(const char* name) : active_(diag::has_listener()) {
  if (!active_) return;
  span_.name = name;
  span_.level = diag::Level::kInfo;
  span_.start_us = unix_micros();
}

AgentSpan::~AgentSpan() {
  if (!active_) return;
  span_.end_us = unix_micros();
  if (span_.end_us < span_.start_us) span_.end_us = span_.start_us;
  try {
    diag::emit_span(std::move(span_));
  } catch (...) {
    // A listener failure must not escape a destructor; the span is simply lost.
  }
}

}  // namespace bw::agents
