/*
 * Builds the hook records declared in types.h. Each named HookContext factory fills a JSON object
 * with its arguments and wraps it through with_data, so its `data` is always an object. The
 * HookResult factories set only the payload field that their kind reads. Hook::on_event routes an
 * event to its per-event handler; a hook that overrides none of them answers Continue every time.
 */
#include "hooks/types.h"

#include <array>

namespace bw::hooks {

std::string_view event_name(HookEvent event) {
  // Indexed by the enum's underlying value, so entries must follow the declaration order of
  // HookEvent, with one name per enumerator.
  static constexpr std::array<std::string_view, 10> kNames = {
      "before_agent_start",  "after_agent_end",         "before_agent_step",
      "after_agent_step",    "before_tool_call",        "after_tool_call",
      "before_llm_request",  "after_llm_response",      "before_knowledge_search",
      "after_knowledge_search",
  };
  return kNames[static_cast<size_t>(event)];
}

namespace {

// Common tail of the named factories: wraps the filled object, so `data` is an object rather than
// null.
HookContext with_data(HookEvent event, JsonObject data) {
  HookContext ctx(event);
  ctx.data = Json(std::move(data));
  return ctx;
}

}  // namespace

HookContext HookContext::agent_start(std::string agent_id) {
  JsonObject d;
  d.emplace("agent_id", std::move(agent_id));
  return with_data(HookEvent::kBeforeAgentStart, std::move(d));
}

HookContext HookContext::agent_end(std::string agent_id, std::string final_answer,
                                   uint64_t total_steps) {
  JsonObject d;
  d.emplace("agent_id", std::move(agent_id));
  d.emplace("final_answer", std::move(final_answer));
  // A uint64_t count becomes a Json u64, so a hook reads it back through as_u64 or to_u64 and
  // never as a float.
  d.emplace("total_steps", total_steps);
  return with_data(HookEvent::kAfterAgentEnd, std::move(d));
}

HookContext HookContext::before_step(uint64_t step_index) {
  JsonObject d;
  d.emplace("step_index", step_index);
  return with_data(HookEvent::kBeforeAgentStep, std::move(d));
}

HookContext HookContext::after_step(uint64_t step_index, std::string step_type) {
  JsonObject d;
  d.emplace("step_index", step_index);
  d.emplace("step_type", std::move(step_type));
  return with_data(HookEvent::kAfterAgentStep, std::move(d));
}

HookContext HookContext::tool_call(std::string tool, std::string arguments) {
  JsonObject d;
  d.emplace("tool", std::move(tool));
  // The arguments stay a string; they are not parsed into JSON here.
  d.emplace("arguments", std::move(arguments));
  return with_data(HookEvent::kBeforeToolCall, std::move(d));
}

HookContext HookContext::tool_result(std::string tool, Json result) {
  JsonObject d;
  d.emplace("tool", std::move(tool));
  // The result is stored as given, so it may have any JSON shape.
  d.emplace("result", std::move(result));
  return with_data(HookEvent::kAfterToolCall, std::move(d));
}

HookContext HookContext::llm_request(std::string model, uint64_t message_count) {
  JsonObject d;
  d.emplace("model", std::move(model));
  d.emplace("message_count", message_count);
  return with_data(HookEvent::kBeforeLlmRequest, std::move(d));
}

HookContext HookContext::llm_response(std::string content, uint64_t tool_call_count,
                                      uint32_t prompt_tokens, uint32_t completion_tokens) {
  JsonObject d;
  d.emplace("content", std::move(content));
  d.emplace("tool_call_count", tool_call_count);
  // The uint32_t token counts are widened and stored as u64 numbers.
  d.emplace("prompt_tokens", prompt_tokens);
  d.emplace("completion_tokens", completion_tokens);
  return with_data(HookEvent::kAfterLlmResponse, std::move(d));
}

// A context made with the bare constructor has null `data`; find returns nullptr for it, so every
// key gives nothing.
std::optional<std::string_view> HookContext::get_str(std::string_view key) const {
  const Json* v = data.find(key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  // The view points into `data`, so it is valid only while this context lives and that member is
  // unchanged.
  return std::string_view(v->as_string());
}

HookResult HookResult::continue_with(Json data) {
  HookResult r(Kind::kContinueWith);
  r.data_ = std::move(data);
  return r;
}

HookResult HookResult::skip_with(Json data) {
  HookResult r(Kind::kSkipWith);
  r.data_ = std::move(data);
  return r;
}

HookResult HookResult::abort(std::string message) {
  HookResult r(Kind::kAbort);
  r.message_ = std::move(message);
  return r;
}

std::optional<std::string_view> HookResult::error_message() const {
  if (kind_ != Kind::kAbort) return std::nullopt;
  // The view borrows message_ and lives only as long as this result.
  return std::string_view(message_);
}

std::string HookResult::repr() const {
  // The Json payloads of ContinueWith and SkipWith are left out, so they print the same as
  // Continue and Skip.
  if (should_continue()) return "HookResult::Continue";
  if (should_skip()) return "HookResult::Skip";
  // The message is appended raw, with no quoting or escaping.
  return "HookResult::Abort(" + message_ + ")";
}

HookResult Hook::on_event(const HookContext& ctx) {
  switch (ctx.event) {
    case HookEvent::kBeforeAgentStart: return on_before_agent_start(ctx);
    case HookEvent::kAfterAgentEnd: return on_after_agent_end(ctx);
    case HookEvent::kBeforeAgentStep: return on_before_agent_step(ctx);
    case HookEvent::kAfterAgentStep: return on_after_agent_step(ctx);
    case HookEvent::kBeforeToolCall: return on_before_tool_call(ctx);
    case HookEvent::kAfterToolCall: return on_after_tool_call(ctx);
    case HookEvent::kBeforeLlmRequest: return on_before_llm_request(ctx);
    case HookEvent::kAfterLlmResponse: return on_after_llm_response(ctx);
    case HookEvent::kBeforeKnowledgeSearch: return on_before_knowledge_search(ctx);
    case HookEvent::kAfterKnowledgeSearch: return on_after_knowledge_search(ctx);
  }
  // Reached only for a value outside the named enumerators, which is answered with Continue.
  return HookResult::continue_();
}

}  // namespace bw::hooks
