/*
 * Implements the out-of-line parts of the step records: a tool-call step type built from the calls
 * of one model reply, the text forms of step types, results and steps, and a step's duration as
 * whole milliseconds that are never negative.
 */
#include "agents/step.h"

#include <fmt/format.h>

namespace bw::agents {

StepType StepType::tool_call(const std::vector<ToolCall>& calls) {
  std::string names;
  for (size_t i = 0; i < calls.size(); ++i) {
    if (i > 0) names += ", ";
    names += calls[i].function.name;
  }
  // Example: calls named read and write, with ids c1 and c2, give the tool name "read, write" and
  // the call id "c1"; an empty list gives two empty strings.
  return tool_call(std::move(names), calls.empty() ? std::string() : calls.front().id);
}

std::optional<std::string_view> StepType::tool_name() const {
  if (kind_ != Kind::kToolCall && kind_ != Kind::kToolResult) return std::nullopt;
  return std::string_view(tool_name_);
}

std::string StepType::display() const {
  switch (kind_) {
    case Kind::kThink: return "think";
    case Kind::kToolCall: return "tool_call:" + tool_name_;
    case Kind::kToolResult: return "tool_result:" + tool_name_;
    case Kind::kResponse: return "response";
    case Kind::kError: return "error";
    case Kind::kWaitForHuman: return "wait_for_human";
  }
  return {};
}

StepResult StepResult::tool_calls(std::vector<ToolCall> calls) {
  StepResult r(Kind::kToolCalls);
  r.calls_ = std::move(calls);
  return r;
}

std::string_view StepResult::repr() const {
  switch (kind_) {
    case Kind::kDone: return "StepResult(Done)";
    case Kind::kToolCalls: return "StepResult(ToolCalls)";
    case Kind::kError: return "StepResult(Error)";
    default: return "StepResult(Continue)";
  }
}

uint64_t AgentStep::duration_ms() const {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
  // A negative count reports as 0 instead of wrapping to a huge unsigned value.
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

std::string AgentStep::repr() const {
  return fmt::format("AgentStep(step={}, type={}, duration_ms={})", step_number,
                     step_type.display(), duration_ms());
}

}  // namespace bw::agents
