// AgentState, AgentMemory, AgentConfig, StepType, StepResult and AgentStep.
#include "agents.h"

#include "kit/def.h"
#include "kit/names.h"
#include "kit/registry.h"

namespace bw::py {
namespace {

using agents::AgentConfig;
using agents::AgentMemory;
using agents::AgentState;
using agents::AgentStep;
using agents::StepResult;
using agents::StepType;

// ---- AgentConfig ----

// The builders answer a changed copy; the receiver stays as it was.
template <auto Field, class V>
AgentConfig with(const AgentConfig& c, V v) {
  // Field is a pointer to member, so this one template backs with_max_steps, with_max_tokens and
  // with_temperature, and V is the type the Python argument is converted to, for example uint64_t
  // for max_steps and float for temperature.
  AgentConfig copy = c;
  copy.*Field = std::move(v);
  return copy;
}

PyObject* make_config_type() {
  using C = const AgentConfig&;
  // with_model, with_system_prompt and with_tool go through AgentConfig's own methods, while the
  // numeric setters go through the `with` template above, and each of them hands Python a fresh
  // AgentConfig object.
  return Define<AgentConfig>("AgentConfig", "AgentConfig(name)\n--\n\nConfiguration for an agent.")
      .init<[](std::string name) { return AgentConfig(std::move(name)); }>()
      .method<[](C c, std::string model) { return c.with_model(std::move(model)); }>(
          "with_model($self, model)\n--\n\nSet the model (returns new config).")
      .method<[](C c, std::string prompt) { return c.with_system_prompt(std::move(prompt)); }>(
          "with_system_prompt($self, prompt)\n--\n\nSet the system prompt (returns new config).")
      .method<[](C c, std::string tool) { return c.with_tool(std::move(tool)); }>(
          "with_tool($self, tool_name)\n--\n\nAdd a tool (returns new config).")
      .method<&with<&AgentConfig::max_steps, uint64_t>>(
          "with_max_steps($self, max_steps)\n--\n\nSet the maximum steps (returns new config).")
      .method<&with<&AgentConfig::max_tokens, uint32_t>>(
          "with_max_tokens($self, max_tokens)\n--\n\nSet the max tokens (returns new config).")
      .method<&with<&AgentConfig::temperature, float>>(
          "with_temperature($self, temperature)\n--\n\nSet the temperature (returns new config).")
      .prop<&AgentConfig::name>("name", "Get the name.")
      .prop<&AgentConfig::model>("model", "Get the model.")
      .prop<&AgentConfig::system_prompt>("system_prompt", "Get the system prompt.")
      .prop<&AgentConfig::max_steps>("max_steps", "Get the max steps.")
      .prop<&AgentConfig::tools>("tools", "Get the tools.")
      .repr<[](C c) { return c.repr(); }>()
      .make();
}

// ---- AgentMemory ----

void add_message(AgentMemory& memory, std::string_view role, std::string content) {
  // Only the two roles with a constructor of their own are kept; any other word is the user.
  if (role == "system") {
    // The role comparisons are exact and case-sensitive, so for example "System" or "tool" reach
    // the last branch and are stored as user messages.
    memory.add_message(Message::system(std::move(content)));
  } else if (role == "assistant") {
    memory.add_message(Message::assistant(std::move(content)));
  } else {
    memory.add_message(Message::user(std::move(content)));
  }
}

// A list of {"role": ..., "content": ...} dicts, in that key order.
PyObject* messages(const AgentMemory& memory) {
  // Only short-term messages are listed here; facts stored with remember are not part of this
  // list.
  const auto& msgs = memory.short_term;
  // The list is created at its final length and each slot is then filled with PyList_SET_ITEM,
  // which takes over the reference without releasing any earlier item. If a later step fails, the
  // Ref frees the partly filled list, and CPython's list teardown skips the slots that are still
  // NULL.
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(msgs.size())));
  if (!list) return nullptr;
  for (size_t i = 0; i < msgs.size(); ++i) {
    Ref d = Ref::steal(PyDict_New());
    // put reports failure with the Python error already set, so returning nullptr is enough, and
    // the Refs drop the dict and list they hold.
    if (!d || !put(d.get(), names().role, to_py(msgs[i].role)) ||
        !put(d.get(), names().content, to_py(msgs[i].content.value_or("")))) {
      return nullptr;
    }
    // release hands the dict's one reference to the list slot, so the dict is owned by the list
    // from here on.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), d.release());
  }
  // Ownership of the finished list passes to the caller.
  return list.release();
}

// recall returns a pointer into the memory, or null when the key is absent; the value is converted
// before control returns to Python, and a missing key gives None.
PyObject* recall(const AgentMemory& memory, std::string key) {
  const Json* v = memory.recall(key);
  return v ? json_to_py(*v) : none();
}

// Short-term messages and long-term key/value facts live side by side on one AgentMemory object;
// clear_short_term clears the messages, and forget removes one fact by key.
PyObject* make_memory_type() {
  return Define<AgentMemory>(
             "AgentMemory",
             "AgentMemory()\n--\n\nAgent memory for storing conversation history and facts.")
      .init<[] { return AgentMemory(); }>()
      .method<&add_message>(
          "add_message($self, role, content)\n--\n\nAdd a message to short-term memory.")
      .method<&messages>("messages($self)\n--\n\nGet all messages in short-term memory.")
      .method<[](const AgentMemory& m) { return m.short_term.size(); }>(
          "message_count($self)\n--\n\nGet message count.")
      .method<[](AgentMemory& m) { m.clear_short_term(); }>(
          "clear_short_term($self)\n--\n\nClear short-term memory.")
      .method<[](AgentMemory& m, std::string key, Json value) {
        // The value arrives already converted from Python to Json by the binding and is moved into
        // long-term memory under the key.
        m.remember(std::move(key), std::move(value));
      }>("remember($self, key, value)\n--\n\nStore a value in long-term memory.")
      .method<&recall>("recall($self, key)\n--\n\nRetrieve a value from long-term memory.")
      .method<[](AgentMemory& m, std::string key) { m.forget(key); }>(
          "forget($self, key)\n--\n\nForget a value from long-term memory.")
      .repr<[](const AgentMemory& m) {
        // The repr counts short-term messages only, so stored facts do not change it.
        return "AgentMemory(messages=" + std::to_string(m.short_term.size()) + ")";
      }>()
      .make();
}

// ---- AgentState ----

PyObject* make_state_type() {
  // Each state is offered as a zero-argument constructor named in its docstring, str gives the
  // name from state_name, and equality lets two separately obtained states compare equal by value.
  return Define<AgentState>("AgentState", "Agent state enumeration.")
      .value<AgentState::kIdle>("idle()\n--\n\n")
      .value<AgentState::kThinking>("thinking()\n--\n\n")
      .value<AgentState::kExecutingTool>("executing_tool()\n--\n\n")
      .value<AgentState::kWaitingForHuman>("waiting_for_human()\n--\n\n")
      .value<AgentState::kCompleted>("completed()\n--\n\n")
      .value<AgentState::kError>("error()\n--\n\n")
      .value<AgentState::kStopped>("stopped()\n--\n\n")
      .str<&agents::state_name>()
      .equality()
      .make();
}

// ---- StepType ----

template <StepType::Kind K>
bool is_kind(const StepType& t) {
  // One instantiation per Kind gives each is_* method, for example is_kind<K::kToolCall> is true
  // only for tool-call steps.
  return t.kind() == K;
}

PyObject* make_step_type_type() {
  using K = StepType::Kind;
  return Define<StepType>("StepType", "Step type enumeration.")
      .method<&is_kind<K::kThink>>("is_think($self)\n--\n\n")
      .method<&is_kind<K::kToolCall>>("is_tool_call($self)\n--\n\n")
      .method<&is_kind<K::kToolResult>>("is_tool_result($self)\n--\n\n")
      .method<&is_kind<K::kResponse>>("is_response($self)\n--\n\n")
      .method<&is_kind<K::kError>>("is_error($self)\n--\n\n")
      .method<[](const StepType& t) { return t.tool_name(); }>(
          "tool_name($self)\n--\n\nGet the tool name if this is a tool call or result.")
      .str<[](const StepType& t) { return t.display(); }>()
      .make();
}

// ---- StepResult ----

PyObject* make_result_type() {
  using R = const StepResult&;
  using Text = std::optional<std::string_view>;
  // response and error_message both read the same text() accessor and differ only in the state
  // they check: a Done result gives its text from response and None from error_message, an Error
  // result the reverse, and any other result gives None from both.
  return Define<StepResult>("StepResult", "Result of a single agent step.")
      .method<[](R r) { return r.is_done(); }>("is_done($self)\n--\n\n")
      .method<[](R r) { return r.has_tool_calls(); }>("has_tool_calls($self)\n--\n\n")
      .method<[](R r) { return r.is_error(); }>("is_error($self)\n--\n\n")
      .method<[](R r) { return r.is_done() ? Text(r.text()) : Text(); }>(
          "response($self)\n--\n\nGet the response text if this is a Done result.")
      .method<[](R r) { return r.is_error() ? Text(r.text()) : Text(); }>(
          "error_message($self)\n--\n\nGet the error message if this is an Error result.")
      .repr<[](R r) { return r.repr(); }>()
      .make();
}

// ---- AgentStep ----

template <uint32_t Usage::*Field>
std::optional<uint32_t> tokens(const AgentStep& s) {
  // Steps without usage report None for all three token properties, rather than zero.
  if (!s.usage) return std::nullopt;
  // Field picks one counter out of Usage, so one template serves prompt_tokens, completion_tokens
  // and total_tokens.
  return (*s.usage).*Field;
}

PyObject* make_step_type() {
  // Every attribute is a read-only property; duration_ms is computed by the step's method each
  // time it is read, while the others read fields directly.
  return Define<AgentStep>("AgentStep", "A single step in agent execution.")
      .prop<&AgentStep::step_number>("step_number", "Get the step number.")
      .prop<&AgentStep::step_type>("step_type", "Get the step type.")
      .prop<&AgentStep::result>("result", "Get the step result.")
      .prop<[](const AgentStep& s) { return s.duration_ms(); }>(
          "duration_ms", "Get the duration in milliseconds.")
      .prop<&tokens<&Usage::prompt_tokens>>("prompt_tokens", "Get the prompt tokens.")
      .prop<&tokens<&Usage::completion_tokens>>("completion_tokens",
                                                "Get the completion tokens.")
      .prop<&tokens<&Usage::total_tokens>>("total_tokens", "Get the total tokens.")
      .repr<[](const AgentStep& s) { return s.repr(); }>()
      .make();
}

// Each Registrar pairs a Python-facing name with the function that builds that type object.
Registrar reg_state("AgentState", make_state_type);
Registrar reg_memory("AgentMemory", make_memory_type);
Registrar reg_config("AgentConfig", make_config_type);
Registrar reg_step_type("StepType", make_step_type_type);
Registrar reg_result("StepResult", make_result_type);
Registrar reg_step("AgentStep", make_step_type);

}  // namespace
}  // namespace bw::py
