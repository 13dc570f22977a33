/*
 * Implements the context helpers declared alongside: the text name of each state, lookup in
 * long-term memory, generated agent identifiers, and the message list sent to the model, with the
 * system prompt first.
 */
#include "agents/context.h"

#include <fmt/format.h>

#include <array>
#include <atomic>

#include "text/clock.h"

namespace bw::agents {

std::string_view state_name(AgentState state) {
  static constexpr std::array<std::string_view, 7> kNames = {
      "idle", "thinking", "executing_tool", "waiting_for_human", "completed", "error", "stopped",
  };
  // The enum's underlying value is the index, so this array must list names in the declaration
  // order of AgentState.
  return kNames[static_cast<size_t>(state)];
}

const Json* AgentMemory::recall(const std::string& key) const {
  auto it = long_term.find(key);
  return it == long_term.end() ? nullptr : &it->second;
}

std::string generate_agent_id() {
  static std::atomic<uint64_t> counter{0};
  uint64_t n = counter.fetch_add(1, std::memory_order_relaxed);
  return fmt::format("agent_{:x}_{:04x}", unix_millis(), n % 65536);
}

std::vector<Message> AgentContext::get_messages() const {
  std::vector<Message> out;
  out.reserve(memory.short_term.size() + 1);
  if (system_prompt) out.push_back(Message::system(*system_prompt));
  out.insert(out.end(), memory.short_term.begin(), memory.short_term.end());
  return out;
}

}  // namespace bw::agents
