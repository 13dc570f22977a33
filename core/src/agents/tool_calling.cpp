/*
 * Runs the tool-calling agent loop. run() brackets repeated step() calls with a RunSpan and hook
 * passes. step() builds a chat request from the context and calls the model inside a completion
 * span. It then either runs the requested tools through execute_tool_calls() and stores their
 * answers, or stores the final answer. Hook passes and local tool calls run on the blocking pool
 * under a CallbackScope that marks this agent on that thread for in_callback_on_this_thread().
 * run() sets run_parent_ for step() to read.
 */
#include "agents/tool_calling.h"

#include <algorithm>
#include <chrono>

#include "agents/telemetry.h"
#include "runtime/run_blocking.h"
#include "telemetry/exporter.h"
#include "tools/async_tool.h"

namespace bw::agents {
namespace {

using Clock = std::chrono::steady_clock;

// The agent whose tool or hook this thread is running, if any. Set on the pool thread that
// makes the call, for the call only (never across a suspension). Reached through out-of-line
// functions (thread_local across a suspension: docs/architecture.md, toolchain).
thread_local const ToolCallingAgent* t_calling_out = nullptr;

[[gnu::noinline]] const ToolCallingAgent* calling_out() { return t_calling_out; }
[[gnu::noinline]] void set_calling_out(const ToolCallingAgent* agent) { t_calling_out = agent; }

class CallbackScope {
 public:
  // Saves the previous marker and restores it on destruction, so when a nested scope on the same
  // thread ends, the outer agent is marked again.
  explicit CallbackScope(const ToolCallingAgent* agent) : prev_(calling_out()) {
    set_calling_out(agent);
  }
  ~CallbackScope() { set_calling_out(prev_); }
  CallbackScope(const CallbackScope&) = delete;
  CallbackScope& operator=(const CallbackScope&) = delete;

 private:
  const ToolCallingAgent* prev_;
};

uint64_t elapsed_ms(Clock::time_point since) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

std::string messages_as_json_text(const std::vector<Message>& messages) {
  JsonArray array;
  array.reserve(messages.size());
  for (const auto& m : messages) array.push_back(to_json(m));
  return Json(std::move(array)).dump();
}

}  // namespace

ToolCallingAgent::ToolCallingAgent(AsyncWickClient client, tools::ToolRegistry registry)
    : client_(std::move(client)), executor_(std::move(registry), /*validate_args=*/true) {}

ToolCallingAgent ToolCallingAgent::with_config(AgentConfig config) && {
  // The context id is config.name rather than a generated identifier. The context is built before
  // config is moved into config_.
  AgentContext context(config.name);
  context.max_steps = config.max_steps;
  context.system_prompt = config.system_prompt;
  context_ = std::move(context);
  config_ = std::move(config);
  // config.tools may differ, so the cached offer list is dropped and rebuilt on the next step.
  offered_.reset();
  return std::move(*this);
}

ToolCallingAgent ToolCallingAgent::with_system_prompt(std::string prompt) && {
  // Copied into the configuration first, because the move on the next line leaves prompt empty.
  config_.system_prompt = prompt;
  context_.system_prompt = std::move(prompt);
  return std::move(*this);
}

ToolCallingAgent ToolCallingAgent::with_hooks(std::shared_ptr<hooks::HookManager> hooks) && {
  hooks_ = std::move(hooks);
  return std::move(*this);
}

void ToolCallingAgent::set_max_steps(uint64_t max_steps) {
  config_.max_steps = max_steps;
  context_.max_steps = max_steps;
}

void ToolCallingAgent::reset() {
  context_.state = AgentState::kIdle;
  context_.current_step = 0;
  if (!context_.preserve_history) context_.memory.clear_short_term();
  // offered_ and long-term memory are left as they are.
  history_.clear();
}

void ToolCallingAgent::load_history(std::vector<Message> messages) {
  auto& short_term = context_.memory.short_term;
  short_term.insert(short_term.end(), std::make_move_iterator(messages.begin()),
                    std::make_move_iterator(messages.end()));
}

bool ToolCallingAgent::in_callback_on_this_thread() const { return calling_out() == this; }

rt::Task<std::optional<std::string>> ToolCallingAgent::run_hook(hooks::HookContext ctx) const {
  if (!hooks_) co_return std::nullopt;
  // kFinish: the pass uses this frame and the agent, which the run keeps until it returns.
  hooks::HookResult answer = co_await rt::run_blocking(
      [this, &ctx] {
        // Marks this agent on the pool thread for the pass, so code run by a hook can detect that
        // it re-enters this agent.
        CallbackScope scope(this);
        return hooks_->run(ctx);
      },
      rt::OnCancel::kFinish);
  if (!answer.is_abort()) co_return std::nullopt;
  // An abort without a message yields an empty string, which still counts as an abort because the
  // optional is set.
  co_return std::string(answer.error_message().value_or(""));
}

const std::vector<ToolDefinition>& ToolCallingAgent::offered_tools() {
  if (!offered_) {
    // Example: with registry tools a, b and c and config.tools {c, x}, only c is offered. Registry
    // order is kept, and names with no registered tool are ignored.
    std::vector<ToolDefinition> defs = executor_.registry().definitions();
    if (!config_.tools.empty()) {
      const auto& wanted = config_.tools;
      std::erase_if(defs, [&](const ToolDefinition& d) {
        return std::find(wanted.begin(), wanted.end(), d.function.name) == wanted.end();
      });
    }
    offered_ = std::move(defs);
  }
  return *offered_;
}

rt::Task<std::expected<std::string, AgentError>> ToolCallingAgent::run_with_history(
    std::string input, std::vector<Message> history) {
  // Loaded before run() appends the user message, so the history comes before the new input.
  load_history(std::move(history));
  co_return co_await run(std::move(input));
}

rt::Task<std::expected<std::string, AgentError>> ToolCallingAgent::run(std::string input) {
  // Declared first, so it is destroyed last on every exit. Its context becomes the parent of each
  // step span and is invalid when export is off.
  RunSpan run_span(config_.name);
  run_parent_ = run_span.context();
  if (has_hooks()) {
    // An abort here ends the run before the user message reaches memory.
    if (auto abort = co_await run_hook(hooks::HookContext::agent_start(context_.id))) {
      run_span.set_error(*abort);
      co_return std::unexpected(AgentError::other(std::move(*abort)));
    }
  }
  context_.memory.add_message(Message::user(std::move(input)));

  std::expected<std::string, AgentError> outcome =
      std::unexpected(AgentError::other("Agent did not produce a response"));
  for (;;) {
    if (has_hooks()) {
      // This pass runs even in an iteration that then stops on the step limit.
      if (auto abort = co_await run_hook(hooks::HookContext::before_step(context_.current_step))) {
        outcome = std::unexpected(AgentError::other(std::move(*abort)));
        break;
      }
    }
    // Example: with max_steps 10, steps 0 to 9 may run. If step 9 asks for tools, current_step
    // becomes 10 and the next iteration fails here with max_steps_exceeded(10). With max_steps 0,
    // no step runs.
    if (context_.current_step >= context_.max_steps) {
      outcome = std::unexpected(AgentError::max_steps_exceeded(context_.max_steps));
      break;
    }
    // After a final answer the state stays completed, so a second run without reset() fails here;
    // a stopped agent ends here too.
    if (is_final(context_.state)) {
      outcome = std::unexpected(AgentError::other("Agent did not produce a response"));
      break;
    }
    auto step_outcome = co_await step();
    if (!step_outcome) {
      outcome = std::unexpected(std::move(step_outcome.error()));
      break;
    }
    if (has_hooks()) {
      // The answer is ignored: the step has already happened.
      co_await run_hook(hooks::HookContext::after_step(context_.current_step,
                                                       step_outcome->step_type.display()));
    }
    const StepResult& result = step_outcome->result;
    // Only Continue and ToolCalls advance the counter. A Done step keeps its own number, so two
    // tool rounds and then an answer end with current_step 2.
    if (result.kind() == StepResult::Kind::kContinue || result.has_tool_calls()) {
      ++context_.current_step;
      continue;
    }
    if (result.is_done()) {
      outcome = result.text();
    } else if (result.kind() == StepResult::Kind::kWaitForHuman) {
      outcome = std::unexpected(AgentError::other("Human input required but not supported"));
    } else {
      outcome = std::unexpected(AgentError::other(result.text()));
    }
    break;
  }

  if (has_hooks()) {
    std::string final_answer = outcome ? *outcome : outcome.error().display();
    co_await run_hook(hooks::HookContext::agent_end(context_.id, std::move(final_answer),
                                                    context_.current_step));
  }
  // Set before co_return so that the root span, destroyed on return, is exported as failed.
  if (!outcome) run_span.set_error(outcome.error().display());
  co_return outcome;
}

rt::Task<std::expected<AgentStep, AgentError>> ToolCallingAgent::step() {
  // Taken first, so the step's duration covers the hooks, the model call and the tools.
  const auto start = Clock::now();
  const uint64_t step_number = context_.current_step;
  AgentSpan step_span("agent.step", run_parent_);
  if (step_span.active()) {
    step_span.record("agent.name", config_.name);
    step_span.record("agent.step.number", step_number);
    step_span.record("gen_ai.request.model", config_.model.value_or(""));
  }

  // The state stays thinking when the step ends on an llm_request abort, a model failure or a
  // reply with no choices.
  context_.state = AgentState::kThinking;
  ChatCompletionRequest request(config_.model.value_or(client_.config().default_model),
                                context_.get_messages());
  // Tools are attached only when at least one is offered; otherwise request.tools is left
  // untouched.
  if (const auto& offered = offered_tools(); !offered.empty()) request.tools = offered;
  request.max_tokens = config_.max_tokens;
  request.temperature = config_.temperature;
  // Counted now because the request is moved into the client call below.
  const size_t message_count = request.messages.size();

  if (has_hooks()) {
    if (auto abort =
            co_await run_hook(hooks::HookContext::llm_request(request.model, message_count))) {
      co_return std::unexpected(AgentError::other(std::move(*abort)));
    }
  }

  std::expected<ChatCompletion, WickError> response = std::unexpected(WickError::other(""));
  {
    // This block bounds the completion span, so the span ends as soon as the response arrives and
    // before any hook runs.
    AgentSpan span("gen_ai.completion", step_span.context(), telemetry::SpanKind::kClient);
    bool capture = false;
    if (span.active()) {
      span.record("gen_ai.system", "zelai");
      span.record("gen_ai.request.model", request.model);
      if (request.temperature) span.record("gen_ai.request.temperature", *request.temperature);
      if (request.max_tokens) span.record("gen_ai.request.max_tokens", *request.max_tokens);
      span.record("gen_ai.request.message_count", message_count);
      // Read once and reused for the completion text, so prompt and completion capture agree
      // within the step.
      capture = capture_prompts();
      if (capture) {
        span.record("gen_ai.prompts",
                    truncate_for_capture(messages_as_json_text(request.messages)));
      }
    }
    // The request is built, and so picks up this span as its trace parent, before the call
    // returns its task; the task is awaited outside the scope.
    auto call = [&] {
      telemetry::ActiveSpanScope scope(span.context());
      return client_.chat_completions(std::move(request));
    }();
    response = co_await std::move(call);
    if (!response) span.set_error(response.error().display());
    if (response && span.active()) {
      if (const auto& usage = response->usage) {
        span.record("gen_ai.usage.input_tokens", usage->prompt_tokens);
        span.record("gen_ai.usage.output_tokens", usage->completion_tokens);
        span.record("gen_ai.usage.total_tokens", usage->total_tokens);
      }
      if (!response->choices.empty()) {
        const Choice& first = response->choices.front();
        span.record("gen_ai.response.finish_reasons", first.finish_reason.value_or(""));
        if (capture) {
          span.record("gen_ai.completion.content",
                      truncate_for_capture(first.message.content.value_or("")));
        }
      }
    }
  }
  // A model failure ends the step with the client's error, and no llm_response pass runs.
  if (!response) co_return std::unexpected(AgentError::llm(std::move(response.error())));
  ChatCompletion& completion = *response;

  if (has_hooks()) {
    std::string content;
    uint64_t tool_call_count = 0;
    if (!completion.choices.empty()) {
      const Message& m = completion.choices.front().message;
      content = m.content.value_or("");
      tool_call_count = m.tool_calls ? m.tool_calls->size() : 0;
    }
    const Usage usage = completion.usage.value_or(Usage{});
    co_await run_hook(hooks::HookContext::llm_response(std::move(content), tool_call_count,
                                                       usage.prompt_tokens,
                                                       usage.completion_tokens));
  }

  // Checked after the hook, which in that case saw empty content and zero tool calls.
  if (completion.choices.empty()) {
    co_return std::unexpected(AgentError::other("No response from LLM"));
  }
  Message& reply = completion.choices.front().message;

  std::optional<AgentStep> step;
  // A null or empty tool_calls list is treated as a final answer.
  if (reply.tool_calls && !reply.tool_calls->empty()) {
    // The calls move out of the reply. The assistant message gets a copy, and this vector moves
    // into the result at the end.
    std::vector<ToolCall> calls = std::move(*reply.tool_calls);
    Message assistant;
    assistant.role = "assistant";
    assistant.content = std::move(reply.content);
    assistant.tool_calls = calls;
    // Stored before the tools run, so each tool message follows the assistant message that
    // requested it.
    context_.memory.add_message(std::move(assistant));
    context_.state = AgentState::kExecutingTool;

    auto answers = co_await execute_tool_calls(calls, step_span.context());
    if (!answers) co_return std::unexpected(AgentError::other(std::move(answers.error())));
    auto& short_term = context_.memory.short_term;
    short_term.insert(short_term.end(), std::make_move_iterator(answers->begin()),
                      std::make_move_iterator(answers->end()));

    // Built from calls before they are moved into the result on the next line.
    step.emplace(step_number, StepType::tool_call(calls));
    step->result = StepResult::tool_calls(std::move(calls));
  } else {
    std::string content = reply.content.value_or("");
    context_.memory.add_message(Message::assistant(content));
    // Completed makes is_final true, which run() checks before any further step.
    context_.state = AgentState::kCompleted;
    step.emplace(step_number, StepType::response());
    step->result = StepResult::done(std::move(content));
  }

  step->duration = Clock::now() - start;
  step->usage = completion.usage;
  // history_ keeps a copy, and the caller gets the original by move.
  history_.push_back(*step);
  co_return std::move(*step);
}

rt::Task<std::expected<std::vector<Message>, std::string>> ToolCallingAgent::execute_tool_calls(
    const std::vector<ToolCall>& calls, telemetry::SpanContext step_span) {
  std::vector<Message> answers;
  answers.reserve(calls.size());
  for (const ToolCall& call : calls) {
    // Each call gets its own span, a child of the step span, which ends with the iteration.
    AgentSpan span("mcp.tool_call", step_span);
    if (span.active()) {
      span.record("mcp.tool.name", call.function.name);
      span.record("mcp.tool.call_id", call.id);
    }
    // Taken before the tool_call hook, so the recorded duration includes that hook pass.
    const auto start = Clock::now();
    if (has_hooks()) {
      if (auto abort = co_await run_hook(
              hooks::HookContext::tool_call(call.function.name, call.function.arguments))) {
        co_return std::unexpected(std::move(*abort));
      }
    }
    // A name with no registered tool takes the blocking path, and execute_call decides the
    // outcome.
    const tools::Tool* tool = executor_.registry().find(call.function.name);
    const tools::AsyncTool* remote = tool ? tool->as_async() : nullptr;
    tools::ToolResult result;
    if (remote) {
      // A remote tool is a request and a wait: awaited here, on the runtime, with no thread
      // held for it; cancelling the run abandons the request.
      if (span.active() && !remote->server_name().empty()) {
        span.record("mcp.server.name", std::string(remote->server_name()));
      }
      result = co_await tools::execute_call_async(executor_, call);
    } else {
      result = co_await rt::run_blocking(
          [this, &call, tool_span = span.context()] {
            CallbackScope scope(this);
            // Requests a tool makes through a client while it runs belong to its span.
            telemetry::ActiveSpanScope active(tool_span);
            return executor_.execute_call(call);
          },
          rt::OnCancel::kFinish);
    }
    std::string content = result.to_message_content();
    if (span.active()) {
      span.record("mcp.tool.duration_ms", elapsed_ms(start));
      span.record("mcp.tool.result_size_bytes", static_cast<uint64_t>(content.size()));
    }
    if (has_hooks()) {
      // The answer is ignored, because the tool has already run.
      co_await run_hook(hooks::HookContext::tool_result(call.function.name, Json(content)));
    }
    // Each tool message carries its call's id, which pairs the answer with the request.
    answers.push_back(Message::tool(call.id, std::move(content)));
  }
  co_return answers;
}

}  // namespace bw::agents
