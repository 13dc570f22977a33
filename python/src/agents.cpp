// AgentState, AgentMemory, AgentConfig, StepType, StepResult and AgentStep.
#include "agents.h"

#include "kit/args.h"
#include "kit/convert.h"
#include "kit/registry.h"

namespace bw::py {
namespace {

using agents::AgentState;
using agents::StepResult;
using agents::StepType;

constexpr int kStatic = METH_FASTCALL | METH_KEYWORDS | METH_STATIC;
constexpr int kMethod = METH_FASTCALL | METH_KEYWORDS;

// A method without parameters answering `f(value)`.
template <class T, class F>
PyObject* query(const char* name, PyObject* self, Py_ssize_t nargs, PyObject* kw, F f) {
  if (!no_args(name, nargs, kw)) return nullptr;
  return guard([&]() -> PyObject* { return f(Class<T>::get(self)); });
}

PyObject* opt_str(std::optional<std::string_view> s) { return s ? str(*s).release() : none(); }

// ---- AgentConfig ----

PyObject* config_new(PyTypeObject* tp, PyObject* args, PyObject* kwargs) {
  return guard([&]() -> PyObject* {
    static const Sig<1> sig{"AgentConfig", {"name"}};
    std::array<PyObject*, 1> a;
    std::string name;
    if (!sig.parse_new(args, kwargs, a) || !to_str(a[0], "name", &name)) return nullptr;
    return AgentConfigClass::create_in(tp, std::move(name));
  });
}

PyObject* config_name(PyObject* self, void*) {
  return str(AgentConfigClass::get(self).name).release();
}
PyObject* config_model(PyObject* self, void*) { return opt_str(AgentConfigClass::get(self).model); }
PyObject* config_system_prompt(PyObject* self, void*) {
  return opt_str(AgentConfigClass::get(self).system_prompt);
}
PyObject* config_max_steps(PyObject* self, void*) {
  return PyLong_FromUnsignedLongLong(AgentConfigClass::get(self).max_steps);
}
PyObject* config_tools(PyObject* self, void*) {
  return guard([&]() -> PyObject* {
    const auto& tools = AgentConfigClass::get(self).tools;
    Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(tools.size())));
    if (!list) return nullptr;
    for (size_t i = 0; i < tools.size(); ++i) {
      PyObject* s = str(tools[i]).release();
      if (!s) return nullptr;
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), s);
    }
    return list.release();
  });
}

// The builders answer a changed copy; the receiver stays as it was.
template <class V>
PyObject* config_with(const char* fname, const char* arg, bool (*conv)(PyObject*, const char*, V*),
                      void (*set)(agents::AgentConfig&, V), PyObject* self, PyObject* const* args,
                      Py_ssize_t nargs, PyObject* kw) {
  return guard([&]() -> PyObject* {
    const Sig<1> sig{fname, {arg}};
    std::array<PyObject*, 1> a;
    V v{};
    if (!sig.parse(args, nargs, kw, a) || !conv(a[0], arg, &v)) return nullptr;
    agents::AgentConfig copy = AgentConfigClass::get(self);
    set(copy, std::move(v));
    return AgentConfigClass::create(std::move(copy));
  });
}

PyObject* config_with_model(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return config_with<std::string>(
      "with_model", "model", to_str,
      [](agents::AgentConfig& c, std::string v) { c.model = std::move(v); }, self, args, nargs, kw);
}
PyObject* config_with_system_prompt(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                    PyObject* kw) {
  return config_with<std::string>(
      "with_system_prompt", "prompt", to_str,
      [](agents::AgentConfig& c, std::string v) { c.system_prompt = std::move(v); }, self, args,
      nargs, kw);
}
PyObject* config_with_tool(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return config_with<std::string>(
      "with_tool", "tool_name", to_str,
      [](agents::AgentConfig& c, std::string v) { c.tools.push_back(std::move(v)); }, self, args,
      nargs, kw);
}
PyObject* config_with_max_steps(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kw) {
  return config_with<uint64_t>(
      "with_max_steps", "max_steps", to_u64,
      [](agents::AgentConfig& c, uint64_t v) { c.max_steps = v; }, self, args, nargs, kw);
}
PyObject* config_with_max_tokens(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kw) {
  return config_with<uint32_t>(
      "with_max_tokens", "max_tokens", to_int<uint32_t>,
      [](agents::AgentConfig& c, uint32_t v) { c.max_tokens = v; }, self, args, nargs, kw);
}
PyObject* config_with_temperature(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                  PyObject* kw) {
  return config_with<float>(
      "with_temperature", "temperature", to_f32,
      [](agents::AgentConfig& c, float v) { c.temperature = v; }, self, args, nargs, kw);
}

PyObject* config_repr(PyObject* self) {
  return guard([&] { return str(AgentConfigClass::get(self).repr()).release(); });
}

PyMethodDef g_config_methods[] = {
    {"with_model", fastcall(config_with_model), kMethod,
     "with_model($self, model)\n--\n\nSet the model (returns new config)."},
    {"with_system_prompt", fastcall(config_with_system_prompt), kMethod,
     "with_system_prompt($self, prompt)\n--\n\nSet the system prompt (returns new config)."},
    {"with_tool", fastcall(config_with_tool), kMethod,
     "with_tool($self, tool_name)\n--\n\nAdd a tool (returns new config)."},
    {"with_max_steps", fastcall(config_with_max_steps), kMethod,
     "with_max_steps($self, max_steps)\n--\n\nSet the maximum steps (returns new config)."},
    {"with_max_tokens", fastcall(config_with_max_tokens), kMethod,
     "with_max_tokens($self, max_tokens)\n--\n\nSet the max tokens (returns new config)."},
    {"with_temperature", fastcall(config_with_temperature), kMethod,
     "with_temperature($self, temperature)\n--\n\nSet the temperature (returns new config)."},
    {nullptr, nullptr, 0, nullptr}};

PyGetSetDef g_config_getset[] = {
    {"name", config_name, nullptr, "Get the name.", nullptr},
    {"model", config_model, nullptr, "Get the model.", nullptr},
    {"system_prompt", config_system_prompt, nullptr, "Get the system prompt.", nullptr},
    {"max_steps", config_max_steps, nullptr, "Get the max steps.", nullptr},
    {"tools", config_tools, nullptr, "Get the tools.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyObject* make_config_type() {
  return AgentConfigClass::make({.name = "brasswick.AgentConfig",
                                 .doc = "AgentConfig(name)\n--\n\nConfiguration for an agent.",
                                 .methods = g_config_methods,
                                 .getset = g_config_getset,
                                 .tp_new = config_new,
                                 .repr = config_repr});
}

// ---- AgentMemory ----

PyObject* memory_new(PyTypeObject* tp, PyObject* args, PyObject* kwargs) {
  return guard([&]() -> PyObject* {
    static const Sig<0> sig{"AgentMemory", {}};
    std::array<PyObject*, 0> a;
    if (!sig.parse_new(args, kwargs, a)) return nullptr;
    return AgentMemoryClass::create_in(tp);
  });
}

PyObject* memory_add_message(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kw) {
  return guard([&]() -> PyObject* {
    static const Sig<2> sig{"add_message", {"role", "content"}};
    std::array<PyObject*, 2> a;
    std::string role, content;
    if (!sig.parse(args, nargs, kw, a) || !to_str(a[0], "role", &role) ||
        !to_str(a[1], "content", &content)) {
      return nullptr;
    }
    // Only the two roles with a constructor of their own are kept; any other word is the user.
    Message m = role == "system"      ? Message::system(std::move(content))
                : role == "assistant" ? Message::assistant(std::move(content))
                                      : Message::user(std::move(content));
    AgentMemoryClass::get(self).add_message(std::move(m));
    return none();
  });
}

PyObject* memory_messages(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kw) {
  return query<agents::AgentMemory>("messages", self, nargs, kw, [](const auto& mem) -> PyObject* {
    const auto& msgs = mem.short_term;
    Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(msgs.size())));
    if (!list) return nullptr;
    for (size_t i = 0; i < msgs.size(); ++i) {
      Ref d = Ref::steal(PyDict_New());
      Ref role = str(msgs[i].role);
      Ref content = str(msgs[i].content.value_or(""));
      if (!d || !role || !content || PyDict_SetItemString(d.get(), "role", role.get()) < 0 ||
          PyDict_SetItemString(d.get(), "content", content.get()) < 0) {
        return nullptr;
      }
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), d.release());
    }
    return list.release();
  });
}

PyObject* memory_message_count(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kw) {
  return query<agents::AgentMemory>("message_count", self, nargs, kw, [](const auto& m) {
    return PyLong_FromSize_t(m.short_term.size());
  });
}

PyObject* memory_clear_short_term(PyObject* self, PyObject* const*, Py_ssize_t nargs,
                                  PyObject* kw) {
  if (!no_args("clear_short_term", nargs, kw)) return nullptr;
  AgentMemoryClass::get(self).clear_short_term();
  return none();
}

PyObject* memory_remember(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return guard([&]() -> PyObject* {
    static const Sig<2> sig{"remember", {"key", "value"}};
    std::array<PyObject*, 2> a;
    std::string key;
    Json value;
    if (!sig.parse(args, nargs, kw, a) || !to_str(a[0], "key", &key) ||
        !py_to_json(a[1], &value)) {
      return nullptr;
    }
    AgentMemoryClass::get(self).remember(std::move(key), std::move(value));
    return none();
  });
}

PyObject* memory_recall(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return guard([&]() -> PyObject* {
    static const Sig<1> sig{"recall", {"key"}};
    std::array<PyObject*, 1> a;
    std::string key;
    if (!sig.parse(args, nargs, kw, a) || !to_str(a[0], "key", &key)) return nullptr;
    const Json* v = AgentMemoryClass::get(self).recall(key);
    return v ? json_to_py(*v) : none();
  });
}

PyObject* memory_forget(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return guard([&]() -> PyObject* {
    static const Sig<1> sig{"forget", {"key"}};
    std::array<PyObject*, 1> a;
    std::string key;
    if (!sig.parse(args, nargs, kw, a) || !to_str(a[0], "key", &key)) return nullptr;
    AgentMemoryClass::get(self).forget(key);
    return none();
  });
}

PyObject* memory_repr(PyObject* self) {
  return guard([&] {
    size_t n = AgentMemoryClass::get(self).short_term.size();
    return str("AgentMemory(messages=" + std::to_string(n) + ")").release();
  });
}

PyMethodDef g_memory_methods[] = {
    {"add_message", fastcall(memory_add_message), kMethod,
     "add_message($self, role, content)\n--\n\nAdd a message to short-term memory."},
    {"messages", fastcall(memory_messages), kMethod,
     "messages($self)\n--\n\nGet all messages in short-term memory."},
    {"message_count", fastcall(memory_message_count), kMethod,
     "message_count($self)\n--\n\nGet message count."},
    {"clear_short_term", fastcall(memory_clear_short_term), kMethod,
     "clear_short_term($self)\n--\n\nClear short-term memory."},
    {"remember", fastcall(memory_remember), kMethod,
     "remember($self, key, value)\n--\n\nStore a value in long-term memory."},
    {"recall", fastcall(memory_recall), kMethod,
     "recall($self, key)\n--\n\nRetrieve a value from long-term memory."},
    {"forget", fastcall(memory_forget), kMethod,
     "forget($self, key)\n--\n\nForget a value from long-term memory."},
    {nullptr, nullptr, 0, nullptr}};

PyObject* make_memory_type() {
  return AgentMemoryClass::make(
      {.name = "brasswick.AgentMemory",
       .doc = "AgentMemory()\n--\n\nAgent memory for storing conversation history and facts.",
       .methods = g_memory_methods,
       .tp_new = memory_new,
       .repr = memory_repr});
}

// ---- AgentState ----

template <AgentState S>
PyObject* state_make(PyObject*, PyObject* const*, Py_ssize_t nargs, PyObject* kw) {
  if (!no_args(agents::state_name(S).data(), nargs, kw)) return nullptr;
  return guard([] { return AgentStateClass::create(S); });
}

PyObject* state_str(PyObject* self) {
  return str(agents::state_name(AgentStateClass::get(self))).release();
}

PyObject* state_richcompare(PyObject* a, PyObject* b, int op) {
  if ((op != Py_EQ && op != Py_NE) || !AgentStateClass::check(a) || !AgentStateClass::check(b)) {
    Py_RETURN_NOTIMPLEMENTED;
  }
  bool equal = AgentStateClass::get(a) == AgentStateClass::get(b);
  return boolean(op == Py_EQ ? equal : !equal);
}

#define BW_STATE(name, value) \
  {#name, fastcall(state_make<AgentState::value>), kStatic, #name "()\n--\n\n"}

PyMethodDef g_state_methods[] = {
    BW_STATE(idle, kIdle),
    BW_STATE(thinking, kThinking),
    BW_STATE(executing_tool, kExecutingTool),
    BW_STATE(waiting_for_human, kWaitingForHuman),
    BW_STATE(completed, kCompleted),
    BW_STATE(error, kError),
    BW_STATE(stopped, kStopped),
    {nullptr, nullptr, 0, nullptr}};
#undef BW_STATE

PyObject* make_state_type() {
  return AgentStateClass::make(
      {.name = "brasswick.AgentState",
       .doc = "Agent state enumeration.",
       .methods = g_state_methods,
       .extra_slots = {{Py_tp_str, reinterpret_cast<void*>(state_str)},
                       {Py_tp_richcompare, reinterpret_cast<void*>(state_richcompare)}}});
}

// ---- StepType ----

template <StepType::Kind K>
PyObject* step_type_is(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kw) {
  static constexpr const char* kNames[] = {"is_think", "is_tool_call", "is_tool_result",
                                           "is_response", "is_error"};
  return query<StepType>(kNames[static_cast<size_t>(K)], self, nargs, kw,
                         [](const StepType& t) { return boolean(t.kind() == K); });
}

PyObject* step_type_tool_name(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kw) {
  return query<StepType>("tool_name", self, nargs, kw,
                         [](const StepType& t) { return opt_str(t.tool_name()); });
}

PyObject* step_type_str(PyObject* self) {
  return guard([&] { return str(StepTypeClass::get(self).display()).release(); });
}

PyMethodDef g_step_type_methods[] = {
    {"is_think", fastcall(step_type_is<StepType::Kind::kThink>), kMethod,
     "is_think($self)\n--\n\n"},
    {"is_tool_call", fastcall(step_type_is<StepType::Kind::kToolCall>), kMethod,
     "is_tool_call($self)\n--\n\n"},
    {"is_tool_result", fastcall(step_type_is<StepType::Kind::kToolResult>), kMethod,
     "is_tool_result($self)\n--\n\n"},
    {"is_response", fastcall(step_type_is<StepType::Kind::kResponse>), kMethod,
     "is_response($self)\n--\n\n"},
    {"is_error", fastcall(step_type_is<StepType::Kind::kError>), kMethod,
     "is_error($self)\n--\n\n"},
    {"tool_name", fastcall(step_type_tool_name), kMethod,
     "tool_name($self)\n--\n\nGet the tool name if this is a tool call or result."},
    {nullptr, nullptr, 0, nullptr}};

PyObject* make_step_type_type() {
  return StepTypeClass::make(
      {.name = "brasswick.StepType",
       .doc = "Step type enumeration.",
       .methods = g_step_type_methods,
       .extra_slots = {{Py_tp_str, reinterpret_cast<void*>(step_type_str)}}});
}

// ---- StepResult ----

PyObject* result_is_done(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kw) {
  return query<StepResult>("is_done", self, nargs, kw,
                           [](const StepResult& r) { return boolean(r.is_done()); });
}
PyObject* result_has_tool_calls(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kw) {
  return query<StepResult>("has_tool_calls", self, nargs, kw,
                           [](const StepResult& r) { return boolean(r.has_tool_calls()); });
}
PyObject* result_is_error(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kw) {
  return query<StepResult>("is_error", self, nargs, kw,
                           [](const StepResult& r) { return boolean(r.is_error()); });
}
PyObject* result_response(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kw) {
  return query<StepResult>("response", self, nargs, kw, [](const StepResult& r) {
    return r.is_done() ? str(r.text()).release() : none();
  });
}
PyObject* result_error_message(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kw) {
  return query<StepResult>("error_message", self, nargs, kw, [](const StepResult& r) {
    return r.is_error() ? str(r.text()).release() : none();
  });
}
PyObject* result_repr(PyObject* self) { return str(StepResultClass::get(self).repr()).release(); }

PyMethodDef g_result_methods[] = {
    {"is_done", fastcall(result_is_done), kMethod, "is_done($self)\n--\n\n"},
    {"has_tool_calls", fastcall(result_has_tool_calls), kMethod, "has_tool_calls($self)\n--\n\n"},
    {"is_error", fastcall(result_is_error), kMethod, "is_error($self)\n--\n\n"},
    {"response", fastcall(result_response), kMethod,
     "response($self)\n--\n\nGet the response text if this is a Done result."},
    {"error_message", fastcall(result_error_message), kMethod,
     "error_message($self)\n--\n\nGet the error message if this is an Error result."},
    {nullptr, nullptr, 0, nullptr}};

PyObject* make_result_type() {
  return StepResultClass::make({.name = "brasswick.StepResult",
                                .doc = "Result of a single agent step.",
                                .methods = g_result_methods,
                                .repr = result_repr});
}

// ---- AgentStep ----

PyObject* step_number(PyObject* self, void*) {
  return PyLong_FromUnsignedLongLong(AgentStepClass::get(self).step_number);
}
PyObject* step_step_type(PyObject* self, void*) {
  return guard([&] { return StepTypeClass::create(AgentStepClass::get(self).step_type); });
}
PyObject* step_result(PyObject* self, void*) {
  return guard([&] { return StepResultClass::create(AgentStepClass::get(self).result); });
}
PyObject* step_duration_ms(PyObject* self, void*) {
  return PyLong_FromUnsignedLongLong(AgentStepClass::get(self).duration_ms());
}
template <uint32_t Usage::*Field>
PyObject* step_tokens(PyObject* self, void*) {
  const auto& usage = AgentStepClass::get(self).usage;
  return usage ? PyLong_FromUnsignedLong((*usage).*Field) : none();
}
PyObject* step_repr(PyObject* self) {
  return guard([&] { return str(AgentStepClass::get(self).repr()).release(); });
}

PyGetSetDef g_step_getset[] = {
    {"step_number", step_number, nullptr, "Get the step number.", nullptr},
    {"step_type", step_step_type, nullptr, "Get the step type.", nullptr},
    {"result", step_result, nullptr, "Get the step result.", nullptr},
    {"duration_ms", step_duration_ms, nullptr, "Get the duration in milliseconds.", nullptr},
    {"prompt_tokens", step_tokens<&Usage::prompt_tokens>, nullptr, "Get the prompt tokens.",
     nullptr},
    {"completion_tokens", step_tokens<&Usage::completion_tokens>, nullptr,
     "Get the completion tokens.", nullptr},
    {"total_tokens", step_tokens<&Usage::total_tokens>, nullptr, "Get the total tokens.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyObject* make_step_type() {
  return AgentStepClass::make({.name = "brasswick.AgentStep",
                               .doc = "A single step in agent execution.",
                               .getset = g_step_getset,
                               .repr = step_repr});
}

Registrar reg_state("AgentState", make_state_type);
Registrar reg_memory("AgentMemory", make_memory_type);
Registrar reg_config("AgentConfig", make_config_type);
Registrar reg_step_type("StepType", make_step_type_type);
Registrar reg_result("StepResult", make_result_type);
Registrar reg_step("AgentStep", make_step_type);

}  // namespace
}  // namespace bw::py
