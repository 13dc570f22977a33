// ToolCallingAgent.
//
// The Python object shares one cell with every run it started: the agent and the
// asynchronous lock that serialises access to it. A run holds the lock from start to finish
// on the background runtime. The synchronous methods take the same lock: at once when it is
// free, else by waiting on the runtime with the GIL released, so that a run needing the GIL
// for a Python tool or hook can still finish and let them in. While the agent holds a lock
// no Python code runs under it except its own tools and hooks, which may use the agent
// directly (their run is paused on their own thread).
#include <optional>
#include <type_traits>

#include "agents.h"
#include "agents/tool_calling.h"
#include "client.h"
#include "hooks.h"
#include "kit/bridge.h"
#include "kit/def.h"
#include "kit/gc.h"
#include "kit/locked.h"
#include "kit/names.h"
#include "kit/registry.h"
#include "tools.h"

namespace bw::py {
namespace {

using agents::ToolCallingAgent;

using AgentCell = LockedCell<ToolCallingAgent>;
using AgentHandle = std::shared_ptr<AgentCell>;

// The Python object: the shared cell, and the HookManager object it was built with, held so
// that the collector sees that edge (the cell holds only the core manager).
struct AgentBox {
  AgentHandle cell;
  HookManagerRef hooks;
};

// ---- holding the agent's lock ----

// Runs `op` (pure C++: it must not touch Python objects) on the agent while holding its lock,
// then converts its result with `convert` after the lock is released, with the GIL held. A
// tool or hook of the agent's own run already holds it (its run is paused on this thread).
template <class Op, class Convert = ToPy>
PyObject* with_agent(const AgentHandle& cell, Op op, Convert convert = {}) {
  if (cell->value.in_callback_on_this_thread()) {
    return convert(detail::apply_locked(op, cell->value));
  }
  return with_locked(cell, /*exclusive=*/true, std::move(op), std::move(convert));
}

// A method that reads or changes the agent under its lock.
template <auto Op>
PyObject* query(const AgentBox& b) {
  return with_agent(b.cell, Op);
}

// ---- construction ----

PyObject* make(const AsyncWickClient& client, const tools::ToolRegistry& registry,
               std::optional<agents::AgentConfig> config, std::optional<std::string> system_prompt,
               std::optional<uint64_t> max_steps, PyObject* hooks,
               std::optional<bool> preserve_history) {
  if (hooks != Py_None && !HookManagerClass::check(hooks)) {
    wrong_type(hooks, "hooks", "brasswick.HookManager");
    return nullptr;
  }
  // The agent owns clones of the Python tools (see tools.h).
  ToolCallingAgent agent(client, owned_copy(registry));
  if (config) agent = std::move(agent).with_config(std::move(*config));
  if (system_prompt) agent = std::move(agent).with_system_prompt(std::move(*system_prompt));
  if (max_steps) agent.set_max_steps(*max_steps);
  AgentBox box;
  if (hooks != Py_None) {
    agent = std::move(agent).with_hooks(HookManagerClass::get(hooks).core);
    box.hooks = HookManagerRef(hooks);
  }
  if (preserve_history) agent.set_preserve_history(*preserve_history);
  box.cell = std::make_shared<AgentCell>(std::move(agent));
  return Class<AgentBox>::create(std::move(box));
}

// ---- runs ----

// Waiting for the lock from inside the run that holds it would never end.
bool refuse_reentrant_run(const AgentHandle& cell) {
  if (!cell->value.in_callback_on_this_thread()) return false;
  raise_runtime("ToolCallingAgent cannot start a run from its own tool or hook");
  return true;
}

rt::Task<Deliver> run_task(AgentHandle cell, std::string input,
                           std::optional<std::vector<Message>> history) {
  std::expected<std::string, agents::AgentError> outcome = std::unexpected(
      agents::AgentError::other("Agent did not produce a response"));
  {
    rt::AsyncRwLock::Guard guard = co_await rt::AsyncRwLock::write(cell->lock);
    if (history) {
      outcome = co_await cell->value.run_with_history(std::move(input), std::move(*history));
    } else {
      outcome = co_await cell->value.run(std::move(input));
    }
  }
  co_return [outcome = std::move(outcome)]() mutable { return to_py(std::move(outcome)); };
}

PyObject* run(const AgentBox& b, std::string input) {
  if (refuse_reentrant_run(b.cell)) return nullptr;
  return spawn_awaitable(run_task(b.cell, std::move(input), std::nullopt));
}

// Nothing is touched when one of the message dicts fails to convert.
PyObject* run_with_history(const AgentBox& b, std::string input, List history) {
  std::vector<Message> messages;
  if (!messages_from_py(history.obj, &messages)) return nullptr;
  if (refuse_reentrant_run(b.cell)) return nullptr;
  return spawn_awaitable(run_task(b.cell, std::move(input), std::move(messages)));
}

PyObject* load_history(const AgentBox& b, List history) {
  std::vector<Message> messages;
  if (!messages_from_py(history.obj, &messages)) return nullptr;
  return with_agent(b.cell, [messages = std::move(messages)](ToolCallingAgent& ag) mutable {
    ag.load_history(std::move(messages));
  });
}

PyObject* set_preserve_history(const AgentBox& b, bool preserve) {
  return with_agent(b.cell,
                    [preserve](ToolCallingAgent& ag) { ag.set_preserve_history(preserve); });
}

struct RoleContent {
  std::string role;
  std::optional<std::string> content;
};

PyObject* messages_to_py(std::vector<RoleContent> messages) {
  const auto& n = names();
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(messages.size())));
  if (!list) return nullptr;
  for (size_t i = 0; i < messages.size(); ++i) {
    Ref d = Ref::steal(PyDict_New());
    if (!d || !put(d.get(), n.role, to_py(messages[i].role)) ||
        !put(d.get(), n.content, to_py(messages[i].content))) {
      return nullptr;
    }
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), d.release());
  }
  return list.release();
}

PyObject* conversation_messages(const AgentBox& b) {
  return with_agent(
      b.cell,
      [](ToolCallingAgent& ag) {
        const auto& short_term = ag.context().memory.short_term;
        std::vector<RoleContent> out;
        out.reserve(short_term.size());
        for (const Message& m : short_term) out.push_back({m.role, m.content});
        return out;
      },
      messages_to_py);
}

PyObject* repr(const AgentBox& b) {
  return with_agent(b.cell, [](ToolCallingAgent& ag) {
    return "ToolCallingAgent(name='" + ag.name() + "', state=" +
           std::string(agents::state_name(ag.state())) + ")";
  });
}

// A run in flight holds the cell and uses the tools and the hooks: while it does, they are
// no edges of this object (the collector must not free them under the run).
int traverse(const AgentBox& b, visitproc visit, void* arg) {
  if (!sole_owner(b.cell)) return 0;
  Py_VISIT(b.hooks.get());
  return visit_tools(b.cell->value.executor().registry(), visit, arg);
}

void clear(AgentBox& b) {
  if (!sole_owner(b.cell)) return;
  b.hooks.reset();
  clear_tools(b.cell->value.executor().registry());
}

PyObject* make_agent_type() {
  return Define<AgentBox>("ToolCallingAgent",
             "ToolCallingAgent(client, tools, config=None, system_prompt=None, max_steps=None, "
              "hooks=None, preserve_history=None)\n--\n\n"
              "A tool-calling agent that can execute multi-step tasks.\n\n"
              "The agent sends the conversation and the tool definitions to the model, runs\n"
              "the tools the model asks for and feeds their results back, until the model\n"
              "answers without tool calls or the step limit is reached.\n\n"
              "Args:\n"
              "    client: An AsyncWickClient used for the model calls.\n"
              "    tools: A ToolRegistry; its tools at construction time are offered.\n"
              "    config: Optional AgentConfig (name, model, tools, limits).\n"
              "    system_prompt: Optional system prompt.\n"
              "    max_steps: Optional step limit (overrides the config's).\n"
              "    hooks: Optional HookManager consulted during runs.\n"
              "    preserve_history: Keep the conversation across reset().")
      .init<&make>()
      .method<&run>(
          "run($self, input)\n--\n\nRun the agent with a user message (async).")
      .method<&run_with_history>(
          "run_with_history($self, input, history)\n--\n\n"
     "Run the agent with prior conversation history (async).\n\n"
     "This enables multi-turn conversations by injecting prior messages\n"
     "into the agent's memory before processing the current input.\n\n"
     "Args:\n"
     "    input: The current user message.\n"
     "    history: List of message dicts with 'role' and 'content' keys.")
      .method<&query<[](ToolCallingAgent& ag) { return ag.name(); }>>(
          "name($self)\n--\n\nGet the agent's name.")
      .method<&query<[](ToolCallingAgent& ag) { return ag.config(); }>>(
          "config($self)\n--\n\nGet the agent's configuration.")
      .method<&query<[](ToolCallingAgent& ag) { return ag.state(); }>>(
          "state($self)\n--\n\nGet the current state.")
      .method<&query<[](ToolCallingAgent& ag) { return ag.history(); }>>(
          "history($self)\n--\n\nGet the execution history.")
      .method<&query<[](ToolCallingAgent& ag) { ag.clear_history(); }>>(
          "clear_history($self)\n--\n\nClear execution history.")
      .method<&query<[](ToolCallingAgent& ag) { ag.stop(); }>>(
          "stop($self)\n--\n\nStop the agent.")
      .method<&query<[](ToolCallingAgent& ag) { ag.reset(); }>>(
          "reset($self)\n--\n\nReset the agent for a new task.")
      .method<&set_preserve_history>(
          "set_preserve_history($self, preserve)\n--\n\n"
     "Set whether to preserve conversation history across resets.\n\n"
     "When enabled, calling `reset()` or finishing a `run()` will not clear\n"
     "the short-term memory (conversation history). This enables multi-turn\n"
     "conversations where the agent retains context between `run()` calls.")
      .method<&conversation_messages>(
          "conversation_messages($self)\n--\n\n"
     "Get the current conversation messages from the agent's memory.\n\n"
     "Returns a list of message dicts with 'role' and 'content' keys.\n"
     "This can be used to persist conversation state externally.")
      .method<&load_history>(
          "load_history($self, history)\n--\n\n"
     "Load prior conversation history into the agent's memory.\n\n"
     "Args:\n"
     "    history: List of message dicts with 'role' and 'content' keys.\n"
     "             Roles should be 'user', 'assistant', or 'system'.")
      .repr<&repr>()
      .gc<&traverse, &clear>()
      .make();
}

Registrar reg_agent("ToolCallingAgent", make_agent_type);

}  // namespace
}  // namespace bw::py
