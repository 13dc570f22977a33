/*
 * Gives strategies, configs and results short debug strings. A config's repr shows only its
 * strategy, and a result's repr shows only its agent and session id.
 */
#include "orchestration/orchestrator.h"

namespace bw::orchestration {

std::string_view debug_name(OrchestrationStrategy s) {
  switch (s) {
    case OrchestrationStrategy::kIntentBased: return "IntentBased";
    case OrchestrationStrategy::kRoundRobin: return "RoundRobin";
    case OrchestrationStrategy::kFixed: return "Fixed";
    case OrchestrationStrategy::kAdaptive: return "Adaptive";
  }
  // A value outside the four enumerators falls out of the switch and is named IntentBased.
  return "IntentBased";
}

std::string repr(OrchestrationStrategy s) {
  return "OrchestrationStrategy::" + std::string(debug_name(s));
}

std::string repr(const OrchestratorConfig& c) {
  return "OrchestratorConfig(strategy=" + std::string(debug_name(c.strategy)) + ")";
}

std::string repr(const OrchestrationResult& r) {
  return "OrchestrationResult(agent='" + r.agent + "', session_id='" + r.session_id + "')";
}

}  // namespace bw::orchestration
