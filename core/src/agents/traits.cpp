/*
 * Implements the agent config's debug form and the agent error's named constructors and display
 * text. Each constructor builds an error of one kind through the private constructor and fills
 * only the fields that kind's text reads; display then switches on the kind to format them.
 */
#include "agents/traits.h"

#include <fmt/format.h>

namespace bw::agents {

std::string AgentConfig::repr() const {
  // Only the name and the step limit appear; model, tools, prompt and sampling settings are left
  // out.
  return fmt::format("AgentConfig(name='{}', max_steps={})", name, max_steps);
}

AgentError AgentError::llm(WickError e) {
  AgentError err(Kind::kLlm);
  err.llm_ = std::move(e);
  return err;
}

AgentError AgentError::tool(std::string tool, std::string message) {
  AgentError err(Kind::kTool);
  err.tool_ = std::move(tool);
  err.message_ = std::move(message);
  return err;
}

AgentError AgentError::max_steps_exceeded(uint64_t limit) {
  AgentError err(Kind::kMaxStepsExceeded);
  err.limit_ = limit;
  return err;
}

AgentError AgentError::stopped() { return AgentError(Kind::kStopped); }

AgentError AgentError::config(std::string message) {
  AgentError err(Kind::kConfig);
  err.message_ = std::move(message);
  return err;
}

AgentError AgentError::other(std::string message) {
  AgentError err(Kind::kOther);
  err.message_ = std::move(message);
  return err;
}

std::string AgentError::display() const {
  switch (kind_) {
    // llm_ is set only by llm(), so it holds a value whenever the kind is kLlm.
    case Kind::kLlm: return "LLM error: " + llm_->display();
    case Kind::kTool: return fmt::format("Tool '{}' error: {}", tool_, message_);
    case Kind::kMaxStepsExceeded: return fmt::format("Maximum steps ({}) exceeded", limit_);
    case Kind::kStopped: return "Agent was stopped";
    case Kind::kConfig: return "Configuration error: " + message_;
    case Kind::kOther: return message_;
  }
  // Reached only if kind_ holds a value outside the enumerators.
  return message_;
}

}  // namespace bw::agents
