// An agent's working context: its conversation memory, system prompt, step counter and
// lifecycle state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "json/json.h"
#include "types/chat.h"

namespace bw::agents {

enum class AgentState : uint8_t {
  kIdle,
  kThinking,
  kExecutingTool,
  kWaitingForHuman,
  kCompleted,
  kError,
  kStopped,
};

// "idle", "executing_tool", ...: the one text form of a state.
std::string_view state_name(AgentState state);
// Completed, error and stopped end the agent loop.
inline bool is_final(AgentState state) { return state >= AgentState::kCompleted; }

struct AgentMemory {
  void add_message(Message m) { short_term.push_back(std::move(m)); }
  // Long-term facts survive.
  void clear_short_term() { short_term.clear(); }
  void remember(std::string key, Json value) {
    long_term.insert_or_assign(std::move(key), std::move(value));
  }
  // Borrowed from the memory; nullptr when the key is absent.
  const Json* recall(const std::string& key) const;
  void forget(const std::string& key) { long_term.erase(key); }

  // The conversation so far.
  std::vector<Message> short_term;
  // Facts kept across resets.
  std::unordered_map<std::string, Json> long_term;
};

// "agent_<unix millis, hex>_<counter mod 65536, hex, at least 4 digits>"; the process-wide
// counter advances atomically on every call.
std::string generate_agent_id();

struct AgentContext {
  // Takes a fresh generated identifier.
  AgentContext() : AgentContext(generate_agent_id()) {}
  explicit AgentContext(std::string agent_id) : id(std::move(agent_id)) {}

  // What the model is sent: a system message with the system prompt when one is set, then
  // copies of the short-term messages in order.
  std::vector<Message> get_messages() const;

  std::string id;
  AgentMemory memory;
  std::optional<std::string> system_prompt;
  uint64_t current_step = 0;
  uint64_t max_steps = 10;
  // Consulted by reset(): keep the short-term memory.
  bool preserve_history = false;
  AgentState state = AgentState::kIdle;
};

}  // namespace bw::agents
