// An agent's configuration and the error of agent runs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "error/wick_error.h"

namespace bw::agents {

// A value type, copied freely. The builders leave the receiver unchanged when it is an lvalue.
struct AgentConfig {
  AgentConfig() = default;
  explicit AgentConfig(std::string n) : name(std::move(n)) {}

  AgentConfig with_model(std::string m) && {
    model = std::move(m);
    return std::move(*this);
  }
  AgentConfig with_model(std::string m) const& {
    return AgentConfig(*this).with_model(std::move(m));
  }
  AgentConfig with_system_prompt(std::string p) && {
    system_prompt = std::move(p);
    return std::move(*this);
  }
  AgentConfig with_system_prompt(std::string p) const& {
    return AgentConfig(*this).with_system_prompt(std::move(p));
  }
  // Appends; a name may appear more than once.
  AgentConfig with_tool(std::string tool) && {
    tools.push_back(std::move(tool));
    return std::move(*this);
  }
  AgentConfig with_tool(std::string tool) const& {
    return AgentConfig(*this).with_tool(std::move(tool));
  }

  // AgentConfig(name='...', max_steps=N)
  std::string repr() const;

  std::string name = "agent";
  // When non-empty, the only tools offered to the model.
  std::vector<std::string> tools;
  std::optional<std::string> system_prompt;
  // Absent: the client's default model.
  std::optional<std::string> model;
  std::optional<uint32_t> max_tokens;
  std::optional<float> temperature;
  uint64_t max_steps = 10;
};

class AgentError {
 public:
  enum class Kind : uint8_t { kLlm, kTool, kMaxStepsExceeded, kStopped, kConfig, kOther };

  static AgentError llm(WickError e);
  static AgentError tool(std::string tool, std::string message);
  static AgentError max_steps_exceeded(uint64_t limit);
  static AgentError stopped();
  static AgentError config(std::string message);
  // Displayed as the message alone (a hook's abort message, for one).
  static AgentError other(std::string message);

  Kind kind() const { return kind_; }
  // The client error of an Llm error; nullptr for the other kinds.
  const WickError* llm_error() const { return llm_ ? &*llm_ : nullptr; }

  // "LLM error: ...", "Tool 'x' error: ...", "Maximum steps (N) exceeded", "Agent was
  // stopped", "Configuration error: ..." or the message of Other.
  std::string display() const;

 private:
  explicit AgentError(Kind kind) : kind_(kind) {}

  Kind kind_;
  std::optional<WickError> llm_;
  std::string tool_;
  std::string message_;
  uint64_t limit_ = 0;
};

}  // namespace bw::agents
