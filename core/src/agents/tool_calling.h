// The tool-calling agent: sends the conversation and the tool definitions to the model, runs
// the tools the model asks for, answers them with tool messages and repeats until the model
// replies without tool calls or the step limit is reached.
//
// Ownership and threads. The agent is a plain object with no lock of its own: its owner
// serialises every access (the Python binding keeps it behind an asynchronous lock that a
// run holds from start to finish). run(), run_with_history() and step() return tasks that
// use `this`; the caller keeps the agent alive, and touches it from nowhere else, until the
// task has finished.
//
// Tools and hooks may block (they may be Python code, which may itself wait for a model
// reply), so they never run on the runtime's I/O workers: each hook pass and each tool call
// runs on the blocking pool while the run stays suspended. A run cancelled meanwhile waits for
// that callback to return, drops its answer and ends; so the agent is never used by a callback
// of a run that has already ended.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agents/context.h"
#include "agents/step.h"
#include "agents/traits.h"
#include "client/async_client.h"
#include "hooks/manager.h"
#include "runtime/runtime.h"
#include "telemetry/span_context.h"
#include "tools/executor.h"
#include "tools/registry.h"
#include "types/chat.h"

namespace bw::agents {

class ToolCallingAgent {
 public:
  // Default configuration (name "agent", max_steps 10), a context with a generated
  // identifier, an executor over `registry` that validates arguments, and no hooks.
  ToolCallingAgent(AsyncWickClient client, tools::ToolRegistry registry);

  // Builders. with_config starts a new context named after config.name (its memory and
  // state are dropped) with the config's max_steps and system prompt.
  ToolCallingAgent with_config(AgentConfig config) &&;
  ToolCallingAgent with_system_prompt(std::string prompt) &&;
  ToolCallingAgent with_hooks(std::shared_ptr<hooks::HookManager> hooks) &&;

  // Sets the step limit of both the configuration and the context.
  void set_max_steps(uint64_t max_steps);
  // Consulted by reset() only.
  void set_preserve_history(bool preserve) { context_.preserve_history = preserve; }

  const std::string& name() const { return config_.name; }
  const AgentConfig& config() const { return config_; }
  const AgentContext& context() const { return context_; }
  AgentState state() const { return context_.state; }
  const std::vector<AgentStep>& history() const { return history_; }

  void clear_history() { history_.clear(); }
  void stop() { context_.state = AgentState::kStopped; }
  // State idle, step 0, history empty; short-term memory cleared unless preserve_history.
  // Long-term memory is kept.
  void reset();
  // Appends to short-term memory; nothing is cleared.
  void load_history(std::vector<Message> messages);

  // Appends the user message and loops over steps until an answer or a failure. Nothing is
  // reset at the end: a second run without reset() fails with "Agent did not produce a
  // response".
  rt::Task<std::expected<std::string, AgentError>> run(std::string input);
  // Appends `history` to short-term memory, then run(input).
  rt::Task<std::expected<std::string, AgentError>> run_with_history(std::string input,
                                                                    std::vector<Message> history);
  // One model round, with the tool calls it asks for.
  rt::Task<std::expected<AgentStep, AgentError>> step();

  // True while this thread is inside one of this agent's tool or hook calls. The run that
  // made the call is then suspended until the call returns, so the caller may use the agent
  // as if it held the run's lock (waiting for that lock would never end).
  bool in_callback_on_this_thread() const;

  const tools::ToolExecutor& executor() const { return executor_; }

 private:
  // The abort message of the folded answer of the hooks to `ctx`; nothing without hooks or
  // when they did not abort.
  rt::Task<std::optional<std::string>> run_hook(hooks::HookContext ctx) const;
  bool has_hooks() const { return hooks_ != nullptr; }
  // The registry's definitions, restricted to config.tools when that is non-empty. Cached:
  // the executor's registry is fixed at construction.
  const std::vector<ToolDefinition>& offered_tools();
  // Runs the calls of one model reply in order; the tool messages, or the abort message of a
  // tool_call hook.
  // `step_span` is the parent of the calls' spans.
  rt::Task<std::expected<std::vector<Message>, std::string>> execute_tool_calls(
      const std::vector<ToolCall>& calls, telemetry::SpanContext step_span);

  AsyncWickClient client_;
  AgentConfig config_;
  AgentContext context_;
  std::vector<AgentStep> history_;
  tools::ToolExecutor executor_;
  std::shared_ptr<hooks::HookManager> hooks_;
  std::optional<std::vector<ToolDefinition>> offered_;
  // The current run's root span, parent of its steps; invalid when export was off at the
  // start of the run.
  telemetry::SpanContext run_parent_{};
};

}  // namespace bw::agents
