// Orchestration settings and results: plain values describing how requests would be spread
// over agents. Nothing in the library consumes them yet.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "orchestration/intent.h"

namespace bw::orchestration {

enum class OrchestrationStrategy { kIntentBased, kRoundRobin, kFixed, kAdaptive };

std::string_view debug_name(OrchestrationStrategy s);

struct OrchestratorConfig {
  OrchestrationStrategy strategy = OrchestrationStrategy::kIntentBased;
  std::optional<std::string> default_agent;
  float min_routing_confidence = 0.5f;
  bool maintain_history = true;
  std::optional<int64_t> session_ttl_secs = 3600;
  uint64_t history_limit = 50;

  OrchestratorConfig& set_min_routing_confidence(float c) {
    min_routing_confidence = clamp_unit(c);
    return *this;
  }
};

struct OrchestrationResult {
  std::string agent;
  std::string response;
  std::optional<RoutingDecision> routing;
  std::string session_id;
};

std::string repr(OrchestrationStrategy s);
std::string repr(const OrchestratorConfig& c);
std::string repr(const OrchestrationResult& r);

}  // namespace bw::orchestration
