// Event records: what happened in an agent system, when, and with what payload.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "json/json.h"

namespace bw::events {

enum class EventType : uint8_t {
  kAgentStart,
  kAgentEnd,
  kAgentStep,
  kAgentError,
  kToolCall,
  kToolResult,
  kToolError,
  kLlmRequest,
  kLlmResponse,
  kLlmStream,
  kLlmError,
  kKnowledgeSearch,
  kKnowledgeUpload,
  kKnowledgeDelete,
  kCustom,
};
inline constexpr size_t kEventTypeCount = 15;

// "agent_start", "llm_error", ...
std::string_view type_text(EventType t);
// "AgentStart", "LlmError", ...
std::string_view type_debug_name(EventType t);

// Empty, a text, a JSON value, or a map of JSON values.
using EventData = std::variant<std::monostate, std::string, Json, std::map<std::string, Json>>;

// "evt_<ms hex>_<counter mod 65536 as 4 hex digits>"; lock-free, safe from any thread.
std::string generate_event_id();

struct Event {
  static Event make(EventType type);
  static Event with_data(EventType type, Json data);
  static Event agent_start(std::string agent_id);
  static Event agent_end(std::string agent_id, Json result);
  static Event tool_call(std::string tool, std::string arguments);
  static Event tool_result(std::string tool, Json result);
  static Event tool_error(std::string tool, std::string error);
  static Event custom(std::string name, Json data);

  Event&& source_name(std::string name) && {
    source = std::move(name);
    return std::move(*this);
  }

  std::string id;
  EventType event_type = EventType::kCustom;
  uint64_t timestamp = 0;  // ms since the Unix epoch
  EventData data;
  std::optional<std::string> correlation_id;
  std::optional<std::string> source;
  std::map<std::string, Json> metadata;
};

}  // namespace bw::events
