// The record of one executed agent step: what kind of step it was, how it ended, the tokens
// it used and how long it took.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "types/chat.h"
#include "types/tools.h"

namespace bw::agents {

class StepType {
 public:
  enum class Kind : uint8_t { kThink, kToolCall, kToolResult, kResponse, kError, kWaitForHuman };

  static StepType think() { return StepType(Kind::kThink); }
  static StepType tool_call(std::string tool_name, std::string call_id) {
    return StepType(Kind::kToolCall, std::move(tool_name), std::move(call_id));
  }
  // A model reply asking for `calls`: their names joined with ", " in reply order, and the
  // identifier of the first call.
  static StepType tool_call(const std::vector<ToolCall>& calls);
  static StepType tool_result(std::string tool_name, std::string call_id) {
    return StepType(Kind::kToolResult, std::move(tool_name), std::move(call_id));
  }
  static StepType response() { return StepType(Kind::kResponse); }
  static StepType error() { return StepType(Kind::kError); }
  static StepType wait_for_human() { return StepType(Kind::kWaitForHuman); }

  Kind kind() const { return kind_; }
  // The tool name text of a tool call or tool result; nothing for the other kinds.
  std::optional<std::string_view> tool_name() const;
  const std::string& call_id() const { return call_id_; }

  // "think", "tool_call:<names>", "tool_result:<name>", "response", "error", "wait_for_human"
  std::string display() const;

 private:
  explicit StepType(Kind kind, std::string tool_name = {}, std::string call_id = {})
      : kind_(kind), tool_name_(std::move(tool_name)), call_id_(std::move(call_id)) {}

  Kind kind_;
  std::string tool_name_;
  std::string call_id_;
};

class StepResult {
 public:
  enum class Kind : uint8_t { kContinue, kDone, kToolCalls, kWaitForHuman, kError };

  static StepResult continue_() { return StepResult(Kind::kContinue); }
  static StepResult done(std::string text) { return StepResult(Kind::kDone, std::move(text)); }
  static StepResult tool_calls(std::vector<ToolCall> calls);
  static StepResult wait_for_human(std::string text) {
    return StepResult(Kind::kWaitForHuman, std::move(text));
  }
  static StepResult error(std::string text) { return StepResult(Kind::kError, std::move(text)); }

  Kind kind() const { return kind_; }
  // The payload of Done, WaitForHuman and Error; empty for the others.
  const std::string& text() const { return text_; }
  // The payload of ToolCalls; empty for the others.
  const std::vector<ToolCall>& calls() const { return calls_; }

  bool is_done() const { return kind_ == Kind::kDone; }
  bool has_tool_calls() const { return kind_ == Kind::kToolCalls; }
  bool is_error() const { return kind_ == Kind::kError; }

  // StepResult(Done), StepResult(ToolCalls), StepResult(Error); StepResult(Continue) for the
  // rest, WaitForHuman included.
  std::string_view repr() const;

 private:
  explicit StepResult(Kind kind, std::string text = {}) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
  std::vector<ToolCall> calls_;
};

struct AgentStep {
  // Result Continue, no usage, zero duration.
  AgentStep(uint64_t number, StepType type) : step_number(number), step_type(std::move(type)) {}

  // Whole milliseconds of `duration`.
  uint64_t duration_ms() const;
  // AgentStep(step=N, type=<display>, duration_ms=N)
  std::string repr() const;

  // The context's current step when the step began (0-based).
  uint64_t step_number;
  StepType step_type;
  StepResult result = StepResult::continue_();
  std::optional<Usage> usage;
  std::chrono::steady_clock::duration duration{0};
};

}  // namespace bw::agents
