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
#include "kit/args.h"
#include "kit/bridge.h"
#include "kit/class.h"
#include "kit/registry.h"
#include "runtime/async_rwlock.h"
#include "tools.h"

namespace bw::py {
namespace {

using agents::ToolCallingAgent;

struct AgentCell {
  explicit AgentCell(ToolCallingAgent a)
      : lock(rt::AsyncRwLock::create()), agent(std::move(a)) {}

  std::shared_ptr<rt::AsyncRwLock> lock;
  ToolCallingAgent agent;  // guarded by lock (exclusive)
};
using AgentHandle = std::shared_ptr<AgentCell>;
using AgentClass = Class<AgentHandle>;

constexpr int kMethod = METH_FASTCALL | METH_KEYWORDS;

// ---- holding the agent's lock ----

template <class R, class Op, class ToPy>
rt::Task<Deliver> locked_task(AgentHandle cell, Op op, ToPy to_py) {
  std::optional<R> out;
  {
    rt::AsyncRwLock::Guard guard = co_await rt::AsyncRwLock::write(cell->lock);
    out.emplace(op(cell->agent));
  }
  co_return [out = std::move(out), to_py]() mutable { return to_py(std::move(*out)); };
}

// Runs `op` (pure C++: it must not touch Python objects) on the agent while holding its lock,
// then converts its result with `to_py` after the lock is released, with the GIL held.
template <class Op, class ToPy>
PyObject* with_agent(const AgentHandle& cell, Op op, ToPy to_py) {
  using R = std::invoke_result_t<Op&, ToolCallingAgent&>;
  if (cell->agent.in_callback_on_this_thread()) return to_py(op(cell->agent));
  if (cell->lock->try_lock(/*exclusive=*/true)) {
    std::optional<R> out;
    try {
      out.emplace(op(cell->agent));
    } catch (...) {
      cell->lock->unlock(true);
      throw;
    }
    cell->lock->unlock(true);
    return to_py(std::move(*out));
  }
  return block_on(locked_task<R>(cell, std::move(op), std::move(to_py)));
}

PyObject* none_to_py(bool) { return none(); }

// A method without parameters answering through with_agent.
template <class Op, class ToPy>
PyObject* agent_query(const char* name, PyObject* self, Py_ssize_t nargs, PyObject* kw, Op op,
                      ToPy to_py) {
  if (!no_args(name, nargs, kw)) return nullptr;
  return guard([&] { return with_agent(AgentClass::get(self), std::move(op), std::move(to_py)); });
}

// ---- construction ----

PyObject* agent_new(PyTypeObject* tp, PyObject* args, PyObject* kwargs) {
  return guard([&]() -> PyObject* {
    static const Sig<7> sig{"ToolCallingAgent",
                            {"client", "tools", "config", "system_prompt", "max_steps", "hooks",
                             "preserve_history"},
                            2};
    std::array<PyObject*, 7> a;
    AsyncWickClient* client;
    tools::ToolRegistry* registry;
    agents::AgentConfig* config = nullptr;
    std::optional<std::string> system_prompt;
    std::optional<uint64_t> max_steps;
    std::shared_ptr<hooks::HookManager>* hooks = nullptr;
    std::optional<bool> preserve_history;
    auto given = [](PyObject* o) { return o != nullptr && o != Py_None; };
    if (!sig.parse_new(args, kwargs, a) ||
        !AsyncWickClientClass::convert(a[0], "client", &client) ||
        !ToolRegistryClass::convert(a[1], "tools", &registry) ||
        (given(a[2]) && !AgentConfigClass::convert(a[2], "config", &config)) ||
        !to_opt(a[3], "system_prompt", &system_prompt, to_str) ||
        !to_opt(a[4], "max_steps", &max_steps, to_u64) ||
        (given(a[5]) && !HookManagerClass::convert(a[5], "hooks", &hooks)) ||
        !to_opt(a[6], "preserve_history", &preserve_history, to_bool)) {
      return nullptr;
    }
    ToolCallingAgent agent(*client, *registry);
    if (config) agent = std::move(agent).with_config(*config);
    if (system_prompt) agent = std::move(agent).with_system_prompt(std::move(*system_prompt));
    if (max_steps) agent.set_max_steps(*max_steps);
    if (hooks) agent = std::move(agent).with_hooks(*hooks);
    if (preserve_history) agent.set_preserve_history(*preserve_history);
    return AgentClass::create_in(tp, std::make_shared<AgentCell>(std::move(agent)));
  });
}

// ---- runs ----

// Waiting for the lock from inside the run that holds it would never end.
bool refuse_reentrant_run(const AgentHandle& cell) {
  if (!cell->agent.in_callback_on_this_thread()) return false;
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
      outcome = co_await cell->agent.run_with_history(std::move(input), std::move(*history));
    } else {
      outcome = co_await cell->agent.run(std::move(input));
    }
  }
  co_return [outcome = std::move(outcome)]() -> PyObject* {
    if (!outcome) return raise_runtime(outcome.error().display());
    return str(*outcome).release();
  };
}

PyObject* agent_run(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return guard([&]() -> PyObject* {
    static const Sig<1> sig{"run", {"input"}};
    std::array<PyObject*, 1> a;
    std::string input;
    if (!sig.parse(args, nargs, kw, a) || !to_str(a[0], "input", &input)) return nullptr;
    const AgentHandle& cell = AgentClass::get(self);
    if (refuse_reentrant_run(cell)) return nullptr;
    return spawn_awaitable(run_task(cell, std::move(input), std::nullopt));
  });
}

// A list of message dicts for the agent's memory; nothing is touched when one fails.
bool history_from_py(PyObject* o, std::vector<Message>* out) {
  PyObject* list;
  return to_list(o, "history", &list) && messages_from_py(list, out);
}

PyObject* agent_run_with_history(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kw) {
  return guard([&]() -> PyObject* {
    static const Sig<2> sig{"run_with_history", {"input", "history"}};
    std::array<PyObject*, 2> a;
    std::string input;
    std::vector<Message> history;
    if (!sig.parse(args, nargs, kw, a) || !to_str(a[0], "input", &input) ||
        !history_from_py(a[1], &history)) {
      return nullptr;
    }
    const AgentHandle& cell = AgentClass::get(self);
    if (refuse_reentrant_run(cell)) return nullptr;
    return spawn_awaitable(run_task(cell, std::move(input), std::move(history)));
  });
}

// ---- synchronous methods ----

PyObject* agent_name(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kw) {
  return agent_query(
      "name", self, nargs, kw, [](ToolCallingAgent& ag) { return ag.name(); },
      [](std::string name) { return str(name).release(); });
}

PyObject* agent_config(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kw) {
  return agent_query(
      "config", self, nargs, kw, [](ToolCallingAgent& ag) { return ag.config(); },
      [](agents::AgentConfig c) { return AgentConfigClass::create(std::move(c)); });
}

PyObject* agent_state(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kw) {
  return agent_query(
      "state", self, nargs, kw, [](ToolCallingAgent& ag) { return ag.state(); },
      [](agents::AgentState s) { return AgentStateClass::create(s); });
}

PyObject* agent_history(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kw) {
  return agent_query(
      "history", self, nargs, kw, [](ToolCallingAgent& ag) { return ag.history(); },
      [](std::vector<agents::AgentStep> steps) -> PyObject* {
        Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(steps.size())));
        if (!list) return nullptr;
        for (size_t i = 0; i < steps.size(); ++i) {
          PyObject* step = AgentStepClass::create(std::move(steps[i]));
          if (!step) return nullptr;
          PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), step);
        }
        return list.release();
      });
}

PyObject* agent_clear_history(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kw) {
  return agent_query(
      "clear_history", self, nargs, kw,
      [](ToolCallingAgent& ag) {
        ag.clear_history();
        return true;
      },
      none_to_py);
}

PyObject* agent_stop(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kw) {
  return agent_query(
      "stop", self, nargs, kw,
      [](ToolCallingAgent& ag) {
        ag.stop();
        return true;
      },
      none_to_py);
}

PyObject* agent_reset(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kw) {
  return agent_query(
      "reset", self, nargs, kw,
      [](ToolCallingAgent& ag) {
        ag.reset();
        return true;
      },
      none_to_py);
}

PyObject* agent_set_preserve_history(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                     PyObject* kw) {
  return guard([&]() -> PyObject* {
    static const Sig<1> sig{"set_preserve_history", {"preserve"}};
    std::array<PyObject*, 1> a;
    bool preserve;
    if (!sig.parse(args, nargs, kw, a) || !to_bool(a[0], "preserve", &preserve)) return nullptr;
    return with_agent(
        AgentClass::get(self),
        [preserve](ToolCallingAgent& ag) {
          ag.set_preserve_history(preserve);
          return true;
        },
        none_to_py);
  });
}

struct RoleContent {
  std::string role;
  std::optional<std::string> content;
};

PyObject* agent_conversation_messages(PyObject* self, PyObject* const*, Py_ssize_t nargs,
                                      PyObject* kw) {
  return agent_query(
      "conversation_messages", self, nargs, kw,
      [](ToolCallingAgent& ag) {
        const auto& short_term = ag.context().memory.short_term;
        std::vector<RoleContent> out;
        out.reserve(short_term.size());
        for (const Message& m : short_term) out.push_back({m.role, m.content});
        return out;
      },
      [](std::vector<RoleContent> messages) -> PyObject* {
        Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(messages.size())));
        if (!list) return nullptr;
        for (size_t i = 0; i < messages.size(); ++i) {
          Ref d = Ref::steal(PyDict_New());
          Ref role = str(messages[i].role);
          Ref content = messages[i].content ? str(*messages[i].content) : Ref::borrow(Py_None);
          if (!d || !role || !content || PyDict_SetItemString(d.get(), "role", role.get()) < 0 ||
              PyDict_SetItemString(d.get(), "content", content.get()) < 0) {
            return nullptr;
          }
          PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), d.release());
        }
        return list.release();
      });
}

PyObject* agent_load_history(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kw) {
  return guard([&]() -> PyObject* {
    static const Sig<1> sig{"load_history", {"history"}};
    std::array<PyObject*, 1> a;
    std::vector<Message> history;
    if (!sig.parse(args, nargs, kw, a) || !history_from_py(a[0], &history)) return nullptr;
    return with_agent(
        AgentClass::get(self),
        [history = std::move(history)](ToolCallingAgent& ag) mutable {
          ag.load_history(std::move(history));
          return true;
        },
        none_to_py);
  });
}

PyObject* agent_repr(PyObject* self) {
  return guard([&] {
    return with_agent(
        AgentClass::get(self),
        [](ToolCallingAgent& ag) {
          return "ToolCallingAgent(name='" + ag.name() + "', state=" +
                 std::string(agents::state_name(ag.state())) + ")";
        },
        [](std::string text) { return str(text).release(); });
  });
}

PyMethodDef g_agent_methods[] = {
    {"run", fastcall(agent_run), kMethod,
     "run($self, input)\n--\n\nRun the agent with a user message (async)."},
    {"run_with_history", fastcall(agent_run_with_history), kMethod,
     "run_with_history($self, input, history)\n--\n\n"
     "Run the agent with prior conversation history (async).\n\n"
     "This enables multi-turn conversations by injecting prior messages\n"
     "into the agent's memory before processing the current input.\n\n"
     "Args:\n"
     "    input: The current user message.\n"
     "    history: List of message dicts with 'role' and 'content' keys."},
    {"name", fastcall(agent_name), kMethod, "name($self)\n--\n\nGet the agent's name."},
    {"config", fastcall(agent_config), kMethod,
     "config($self)\n--\n\nGet the agent's configuration."},
    {"state", fastcall(agent_state), kMethod, "state($self)\n--\n\nGet the current state."},
    {"history", fastcall(agent_history), kMethod,
     "history($self)\n--\n\nGet the execution history."},
    {"clear_history", fastcall(agent_clear_history), kMethod,
     "clear_history($self)\n--\n\nClear execution history."},
    {"stop", fastcall(agent_stop), kMethod, "stop($self)\n--\n\nStop the agent."},
    {"reset", fastcall(agent_reset), kMethod, "reset($self)\n--\n\nReset the agent for a new task."},
    {"set_preserve_history", fastcall(agent_set_preserve_history), kMethod,
     "set_preserve_history($self, preserve)\n--\n\n"
     "Set whether to preserve conversation history across resets.\n\n"
     "When enabled, calling `reset()` or finishing a `run()` will not clear\n"
     "the short-term memory (conversation history). This enables multi-turn\n"
     "conversations where the agent retains context between `run()` calls."},
    {"conversation_messages", fastcall(agent_conversation_messages), kMethod,
     "conversation_messages($self)\n--\n\n"
     "Get the current conversation messages from the agent's memory.\n\n"
     "Returns a list of message dicts with 'role' and 'content' keys.\n"
     "This can be used to persist conversation state externally."},
    {"load_history", fastcall(agent_load_history), kMethod,
     "load_history($self, history)\n--\n\n"
     "Load prior conversation history into the agent's memory.\n\n"
     "Args:\n"
     "    history: List of message dicts with 'role' and 'content' keys.\n"
     "             Roles should be 'user', 'assistant', or 'system'."},
    {nullptr, nullptr, 0, nullptr}};

PyObject* make_agent_type() {
  return AgentClass::make(
      {.name = "brasswick.ToolCallingAgent",
       .doc = "ToolCallingAgent(client, tools, config=None, system_prompt=None, max_steps=None, "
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
              "    preserve_history: Keep the conversation across reset().",
       .methods = g_agent_methods,
       .tp_new = agent_new,
       .repr = agent_repr});
}

Registrar reg_agent("ToolCallingAgent", make_agent_type);

}  // namespace
}  // namespace bw::py
