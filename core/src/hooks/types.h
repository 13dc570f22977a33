// Hook records: the events an agent announces, the context handed to each hook, the answer a
// hook gives, and the interface a hook implements.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/json.h"

namespace bw::hooks {

enum class HookEvent : uint8_t {
  kBeforeAgentStart,
  kAfterAgentEnd,
  kBeforeAgentStep,
  kAfterAgentStep,
  kBeforeToolCall,
  kAfterToolCall,
  kBeforeLlmRequest,
  kAfterLlmResponse,
  kBeforeKnowledgeSearch,
  kAfterKnowledgeSearch,
};

// "before_agent_start", "after_llm_response", ...: the one text form of an event.
std::string_view event_name(HookEvent event);

// What a hook sees. `data` is null for a bare context and an object for every named one.
struct HookContext {
  explicit HookContext(HookEvent e) : event(e) {}

  static HookContext agent_start(std::string agent_id);
  static HookContext agent_end(std::string agent_id, std::string final_answer,
                               uint64_t total_steps);
  static HookContext before_step(uint64_t step_index);
  static HookContext after_step(uint64_t step_index, std::string step_type);
  static HookContext tool_call(std::string tool, std::string arguments);
  static HookContext tool_result(std::string tool, Json result);
  static HookContext llm_request(std::string model, uint64_t message_count);
  static HookContext llm_response(std::string content, uint64_t tool_call_count,
                                  uint32_t prompt_tokens, uint32_t completion_tokens);

  // The string member `key` of an object `data`; nothing for any other shape (no conversion).
  std::optional<std::string_view> get_str(std::string_view key) const;

  HookEvent event;
  Json data;
  std::optional<std::string> correlation_id;
};

// A hook's answer. Only Skip, SkipWith and Abort stop a pass; the data of ContinueWith is
// dropped by the manager.
class HookResult {
 public:
  enum class Kind : uint8_t { kContinue, kContinueWith, kSkip, kSkipWith, kAbort };

  static HookResult continue_() { return HookResult(Kind::kContinue); }
  static HookResult continue_with(Json data);
  static HookResult skip() { return HookResult(Kind::kSkip); }
  static HookResult skip_with(Json data);
  static HookResult abort(std::string message);

  Kind kind() const { return kind_; }
  bool should_continue() const { return kind_ == Kind::kContinue || kind_ == Kind::kContinueWith; }
  bool should_skip() const { return kind_ == Kind::kSkip || kind_ == Kind::kSkipWith; }
  bool is_abort() const { return kind_ == Kind::kAbort; }
  // The payload of ContinueWith / SkipWith; null for the other kinds.
  const Json& data() const { return data_; }
  // The message of Abort; nothing for the other kinds.
  std::optional<std::string_view> error_message() const;

  // HookResult::Continue, HookResult::Skip or HookResult::Abort(<message as written>).
  std::string repr() const;

 private:
  explicit HookResult(Kind kind) : kind_(kind) {}

  Kind kind_;
  Json data_;
  std::string message_;
};

// A hook owned by a HookManager. The manager calls name(), priority() and on_event() only,
// possibly from several threads at once (one pass per thread), so implementations must be
// safe for concurrent calls. The per-event handlers serve hooks written in C++ that care
// about a few events; the default on_event dispatches to them.
class Hook {
 public:
  virtual ~Hook() = default;

  virtual std::string_view name() const = 0;
  // Lower runs first.
  virtual int32_t priority() const = 0;

  virtual HookResult on_before_agent_start(const HookContext&) { return HookResult::continue_(); }
  virtual HookResult on_after_agent_end(const HookContext&) { return HookResult::continue_(); }
  virtual HookResult on_before_agent_step(const HookContext&) { return HookResult::continue_(); }
  virtual HookResult on_after_agent_step(const HookContext&) { return HookResult::continue_(); }
  virtual HookResult on_before_tool_call(const HookContext&) { return HookResult::continue_(); }
  virtual HookResult on_after_tool_call(const HookContext&) { return HookResult::continue_(); }
  virtual HookResult on_before_llm_request(const HookContext&) { return HookResult::continue_(); }
  virtual HookResult on_after_llm_response(const HookContext&) { return HookResult::continue_(); }
  virtual HookResult on_before_knowledge_search(const HookContext&) {
    return HookResult::continue_();
  }
  virtual HookResult on_after_knowledge_search(const HookContext&) {
    return HookResult::continue_();
  }

  virtual HookResult on_event(const HookContext& ctx);
};

}  // namespace bw::hooks
