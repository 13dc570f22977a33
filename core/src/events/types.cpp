/*
 * Builds events stamped with a generated id and a millisecond timestamp, and names event types.
 * Every factory goes through make; the agent and tool shortcuts build an object payload and set
 * source to the name.
 */
#include "events/types.h"

#include <fmt/format.h>

#include <atomic>

#include "text/clock.h"

namespace bw::events {
namespace {

struct Names {
  std::string_view text;
  std::string_view debug;
};
// Indexed by the enum's numeric value, so entries must stay in EventType order, one per type.
constexpr Names kNames[kEventTypeCount] = {
    {"agent_start", "AgentStart"},
    {"agent_end", "AgentEnd"},
    {"agent_step", "AgentStep"},
    {"agent_error", "AgentError"},
    {"tool_call", "ToolCall"},
    {"tool_result", "ToolResult"},
    {"tool_error", "ToolError"},
    {"llm_request", "LlmRequest"},
    {"llm_response", "LlmResponse"},
    {"llm_stream", "LlmStream"},
    {"llm_error", "LlmError"},
    {"knowledge_search", "KnowledgeSearch"},
    {"knowledge_upload", "KnowledgeUpload"},
    {"knowledge_delete", "KnowledgeDelete"},
    {"custom", "Custom"},
};

// Process-wide; alongside the millisecond clock it separates ids made in the same millisecond.
std::atomic<uint64_t> g_event_counter{0};

Json object_of(std::initializer_list<std::pair<const char*, Json>> members) {
  JsonObject o;
  for (const auto& [k, v] : members) o.emplace(k, v);
  return Json(std::move(o));
}

}  // namespace

std::string_view type_text(EventType t) { return kNames[static_cast<size_t>(t)].text; }
std::string_view type_debug_name(EventType t) { return kNames[static_cast<size_t>(t)].debug; }

std::string generate_event_id() {
  uint64_t ms = unix_millis();
  // Counter 70000 gives 70000 mod 65536 = 4464, written as 1170, so the id ends in _1170.
  uint64_t n = g_event_counter.fetch_add(1, std::memory_order_seq_cst);
  return fmt::format("evt_{:x}_{:04x}", ms, n % 65536);
}

Event Event::make(EventType type) {
  Event e;
  e.id = generate_event_id();
  e.event_type = type;
  // A second clock read, so the timestamp can be a millisecond later than the time in the id.
  e.timestamp = unix_millis();
  return e;
}

Event Event::with_data(EventType type, Json data) {
  Event e = make(type);
  e.data = std::move(data);
  return e;
}

Event Event::agent_start(std::string agent_id) {
  // agent_id is copied into the payload first: the object expression is evaluated before
  // source_name's argument, so the later move does not empty it.
  return with_data(EventType::kAgentStart, object_of({{"agent_id", agent_id}}))
      .source_name(std::move(agent_id));
}

Event Event::agent_end(std::string agent_id, Json result) {
  return with_data(EventType::kAgentEnd,
                   object_of({{"agent_id", agent_id}, {"result", std::move(result)}}))
      .source_name(std::move(agent_id));
}

Event Event::tool_call(std::string tool, std::string arguments) {
  return with_data(EventType::kToolCall,
                   object_of({{"tool", tool}, {"arguments", std::move(arguments)}}))
      .source_name(std::move(tool));
}

Event Event::tool_result(std::string tool, Json result) {
  return with_data(EventType::kToolResult,
                   object_of({{"tool", tool}, {"result", std::move(result)}}))
      .source_name(std::move(tool));
}

Event Event::tool_error(std::string tool, std::string error) {
  return with_data(EventType::kToolError, object_of({{"tool", tool}, {"error", std::move(error)}}))
      .source_name(std::move(tool));
}

Event Event::custom(std::string name, Json data) {
  Event e = with_data(EventType::kCustom, std::move(data));
  // The name goes into metadata under event_name; source stays unset and data is stored as given.
  e.metadata.emplace("event_name", Json(std::move(name)));
  return e;
}

}  // namespace bw::events
