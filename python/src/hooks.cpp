// HookEvent, HookContext, HookResult and HookManager.
//
// Every call into the core manager is made with the GIL released (see hooks/manager.h): a
// pass may be running on a worker thread, holding the manager's lock while it waits for the
// GIL to call a Python hook, so a thread that kept the GIL while waiting for that lock would
// deadlock with it. Each Python hook takes the GIL for its own call.
#include "hooks.h"

#include <fmt/format.h>

#include "kit/args.h"
#include "kit/convert.h"
#include "kit/gil.h"
#include "kit/registry.h"

namespace bw::py {
namespace {

using hooks::HookEvent;
using EventClass = Class<hooks::HookEvent>;
using ContextClass = Class<hooks::HookContext>;
using ResultClass = Class<hooks::HookResult>;

// Runs `f` with the GIL released; the thread state is restored even if `f` throws.
template <class F>
auto without_gil(F&& f) -> decltype(f()) {
  struct Restore {
    PyThreadState* ts = PyEval_SaveThread();
    ~Restore() { PyEval_RestoreThread(ts); }
  } restore;
  return f();
}

std::string utf8_or(PyObject* s, std::string_view fallback) {
  Py_ssize_t len;
  const char* data = s ? PyUnicode_AsUTF8AndSize(s, &len) : nullptr;
  if (!data) {
    PyErr_Clear();
    return std::string(fallback);
  }
  return std::string(data, static_cast<size_t>(len));
}

// "Hook '<name>' error: <qualified type name>: <str(exc)>" for the raised exception, which is
// cleared, written to sys.stderr.
void report_hook_error(std::string_view hook_name) {
  Ref exc = Ref::steal(PyErr_GetRaisedException());
  PyTypeObject* tp = exc ? Py_TYPE(exc.get()) : reinterpret_cast<PyTypeObject*>(PyExc_Exception);
  std::string type = utf8_or(Ref::steal(PyType_GetQualName(tp)).get(), tp->tp_name);
  Ref text_obj = exc ? Ref::steal(PyObject_Str(exc.get())) : nullptr;
  std::string text = utf8_or(text_obj.get(), "<exception str() failed>");
  std::string line = fmt::format("Hook '{}' error: {}: {}\n", hook_name, type, text);
  PySys_FormatStderr("%s", line.c_str());
}

// The hook made by HookManager.register: a Python callback with a name and a priority.
class PyHookImpl final : public hooks::Hook {
 public:
  // Call with the GIL held. The callback is released with the GIL taken, on any thread.
  PyHookImpl(std::string name, Ref callback, int32_t priority)
      : name_(std::move(name)), callback_(std::move(callback)), priority_(priority) {}

  std::string_view name() const override { return name_; }
  int32_t priority() const override { return priority_; }

  // A callback that raises is reported on stderr and, like any answer that is not a
  // HookResult, counts as Continue.
  hooks::HookResult on_event(const hooks::HookContext& ctx) override {
    GilGuard gil;
    if (!gil.ok()) return hooks::HookResult::continue_();  // the interpreter is exiting
    Ref py_ctx = Ref::steal(ContextClass::create(ctx));
    Ref answer;
    if (py_ctx) answer = Ref::steal(PyObject_CallOneArg(callback_.get(), py_ctx.get()));
    if (!answer) {
      report_hook_error(name_);
      return hooks::HookResult::continue_();
    }
    if (!ResultClass::check(answer.get())) return hooks::HookResult::continue_();
    return ResultClass::get(answer.get());
  }

 private:
  std::string name_;
  SharedRef callback_;
  int32_t priority_;
};

// ---- HookEvent ----

template <HookEvent E>
PyObject* event_make(PyObject*, PyObject* const*, Py_ssize_t nargs, PyObject* kw) {
  if (!no_args(hooks::event_name(E).data(), nargs, kw)) return nullptr;
  return guard([] { return EventClass::create(E); });
}

PyObject* event_str(PyObject* self) {
  return str(hooks::event_name(EventClass::get(self))).release();
}

#define BW_EVENT(name, kind, doc)                                              \
  {#name, fastcall(event_make<HookEvent::kind>), METH_FASTCALL | METH_KEYWORDS | METH_STATIC, \
   #name "()\n--\n\n" doc}

PyMethodDef g_event_methods[] = {
    BW_EVENT(before_agent_start, kBeforeAgentStart, "Before the agent starts a run."),
    BW_EVENT(after_agent_end, kAfterAgentEnd, "After the agent ends a run."),
    BW_EVENT(before_agent_step, kBeforeAgentStep, "Before each agent step."),
    BW_EVENT(after_agent_step, kAfterAgentStep, "After each agent step."),
    BW_EVENT(before_tool_call, kBeforeToolCall, "Before a tool is called."),
    BW_EVENT(after_tool_call, kAfterToolCall, "After a tool call returns."),
    BW_EVENT(before_llm_request, kBeforeLlmRequest, "Before a model request is sent."),
    BW_EVENT(after_llm_response, kAfterLlmResponse, "After a model response arrives."),
    {nullptr, nullptr, 0, nullptr}};
#undef BW_EVENT

PyObject* make_event_type() {
  return EventClass::make({.name = "brasswick.HookEvent",
                           .doc = "Hook event type enumeration.",
                           .methods = g_event_methods,
                           .extra_slots = {{Py_tp_str, reinterpret_cast<void*>(event_str)}}});
}

// ---- HookContext ----

PyObject* context_new(PyTypeObject* tp, PyObject* args, PyObject* kwargs) {
  return guard([&]() -> PyObject* {
    static const Sig<1> sig{"HookContext", {"event"}};
    std::array<PyObject*, 1> a;
    HookEvent* event;
    if (!sig.parse_new(args, kwargs, a) || !EventClass::convert(a[0], "event", &event)) {
      return nullptr;
    }
    return ContextClass::create_in(tp, *event);
  });
}

PyObject* context_tool_call(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return guard([&]() -> PyObject* {
    static const Sig<2> sig{"tool_call", {"tool_name", "arguments"}};
    std::array<PyObject*, 2> a;
    std::string tool, arguments;
    if (!sig.parse(args, nargs, kw, a) || !to_str(a[0], "tool_name", &tool) ||
        !to_str(a[1], "arguments", &arguments)) {
      return nullptr;
    }
    return ContextClass::create(
        hooks::HookContext::tool_call(std::move(tool), std::move(arguments)));
  });
}

PyObject* context_agent_start(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return guard([&]() -> PyObject* {
    static const Sig<1> sig{"agent_start", {"agent_id"}};
    std::array<PyObject*, 1> a;
    std::string id;
    if (!sig.parse(args, nargs, kw, a) || !to_str(a[0], "agent_id", &id)) return nullptr;
    return ContextClass::create(hooks::HookContext::agent_start(std::move(id)));
  });
}

PyObject* context_get_str(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return guard([&]() -> PyObject* {
    static const Sig<1> sig{"get_str", {"key"}};
    std::array<PyObject*, 1> a;
    std::string_view key;
    if (!sig.parse(args, nargs, kw, a) || !to_str_view(a[0], "key", &key)) return nullptr;
    auto v = ContextClass::get(self).get_str(key);
    return v ? str(*v).release() : none();
  });
}

PyObject* context_event(PyObject* self, void*) {
  return guard([&] { return EventClass::create(ContextClass::get(self).event); });
}
PyObject* context_data(PyObject* self, void*) {
  return guard([&] { return json_to_py(ContextClass::get(self).data); });
}
PyObject* context_correlation_id(PyObject* self, void*) {
  const auto& id = ContextClass::get(self).correlation_id;
  return id ? str(*id).release() : none();
}
PyObject* context_repr(PyObject* self) {
  return guard([&] {
    auto event = hooks::event_name(ContextClass::get(self).event);
    return str(fmt::format("HookContext(event={})", event)).release();
  });
}

PyMethodDef g_context_methods[] = {
    {"tool_call", fastcall(context_tool_call), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "tool_call(tool_name, arguments)\n--\n\nCreate a context for a tool call."},
    {"agent_start", fastcall(context_agent_start), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "agent_start(agent_id)\n--\n\nCreate a context for an agent start."},
    {"get_str", fastcall(context_get_str), METH_FASTCALL | METH_KEYWORDS,
     "get_str($self, key)\n--\n\nGet a string value from the data."},
    {nullptr, nullptr, 0, nullptr}};

PyGetSetDef g_context_getset[] = {
    {"event", context_event, nullptr, "Get the event type.", nullptr},
    {"data", context_data, nullptr, "Get data as a Python object.", nullptr},
    {"correlation_id", context_correlation_id, nullptr, "Get the correlation ID if set.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyObject* make_context_type() {
  return ContextClass::make({.name = "brasswick.HookContext",
                             .doc = "HookContext(event)\n--\n\nContext passed to hooks.",
                             .methods = g_context_methods,
                             .getset = g_context_getset,
                             .tp_new = context_new,
                             .repr = context_repr});
}

// ---- HookResult ----

PyObject* result_continue(PyObject*, PyObject* const*, Py_ssize_t nargs, PyObject* kw) {
  if (!no_args("continue_", nargs, kw)) return nullptr;
  return guard([] { return ResultClass::create(hooks::HookResult::continue_()); });
}
PyObject* result_skip(PyObject*, PyObject* const*, Py_ssize_t nargs, PyObject* kw) {
  if (!no_args("skip", nargs, kw)) return nullptr;
  return guard([] { return ResultClass::create(hooks::HookResult::skip()); });
}

PyObject* result_with_data(const char* fname, hooks::HookResult (*make)(Json),
                           PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return guard([&]() -> PyObject* {
    const Sig<1> sig{fname, {"data"}};
    std::array<PyObject*, 1> a;
    Json data;
    if (!sig.parse(args, nargs, kw, a) || !to_json(a[0], "data", &data)) return nullptr;
    return ResultClass::create(make(std::move(data)));
  });
}
PyObject* result_continue_with(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return result_with_data("continue_with", hooks::HookResult::continue_with, args, nargs, kw);
}
PyObject* result_skip_with(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return result_with_data("skip_with", hooks::HookResult::skip_with, args, nargs, kw);
}

PyObject* result_abort(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return guard([&]() -> PyObject* {
    static const Sig<1> sig{"abort", {"message"}};
    std::array<PyObject*, 1> a;
    std::string message;
    if (!sig.parse(args, nargs, kw, a) || !to_str(a[0], "message", &message)) return nullptr;
    return ResultClass::create(hooks::HookResult::abort(std::move(message)));
  });
}

PyObject* result_should_continue(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kw) {
  if (!no_args("should_continue", nargs, kw)) return nullptr;
  return boolean(ResultClass::get(self).should_continue());
}
PyObject* result_should_skip(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kw) {
  if (!no_args("should_skip", nargs, kw)) return nullptr;
  return boolean(ResultClass::get(self).should_skip());
}
PyObject* result_is_abort(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kw) {
  if (!no_args("is_abort", nargs, kw)) return nullptr;
  return boolean(ResultClass::get(self).is_abort());
}
PyObject* result_error_message(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kw) {
  if (!no_args("error_message", nargs, kw)) return nullptr;
  auto m = ResultClass::get(self).error_message();
  return m ? str(*m).release() : none();
}
PyObject* result_repr(PyObject* self) {
  return guard([&] { return str(ResultClass::get(self).repr()).release(); });
}

constexpr int kStatic = METH_FASTCALL | METH_KEYWORDS | METH_STATIC;
constexpr int kMethod = METH_FASTCALL | METH_KEYWORDS;

PyMethodDef g_result_methods[] = {
    {"continue_", fastcall(result_continue), kStatic,
     "continue_()\n--\n\nCreate a Continue result (allow operation to proceed)."},
    {"continue_with", fastcall(result_continue_with), kStatic,
     "continue_with(data)\n--\n\nCreate a ContinueWith result (modify data and proceed)."},
    {"skip", fastcall(result_skip), kStatic,
     "skip()\n--\n\nCreate a Skip result (skip the operation)."},
    {"skip_with", fastcall(result_skip_with), kStatic,
     "skip_with(data)\n--\n\nCreate a SkipWith result (skip and return this value)."},
    {"abort", fastcall(result_abort), kStatic,
     "abort(message)\n--\n\nCreate an Abort result (abort with error)."},
    {"should_continue", fastcall(result_should_continue), kMethod,
     "should_continue($self)\n--\n\nCheck if this result allows continuation."},
    {"should_skip", fastcall(result_should_skip), kMethod,
     "should_skip($self)\n--\n\nCheck if this result skips the operation."},
    {"is_abort", fastcall(result_is_abort), kMethod,
     "is_abort($self)\n--\n\nCheck if this result aborts."},
    {"error_message", fastcall(result_error_message), kMethod,
     "error_message($self)\n--\n\nGet the error message if abort."},
    {nullptr, nullptr, 0, nullptr}};

PyObject* make_result_type() {
  return ResultClass::make({.name = "brasswick.HookResult",
                            .doc = "Result from a hook execution.",
                            .methods = g_result_methods,
                            .repr = result_repr});
}

// ---- HookManager ----

hooks::HookManager& manager(PyObject* self) { return *HookManagerClass::get(self); }

PyObject* manager_new(PyTypeObject* tp, PyObject* args, PyObject* kwargs) {
  return guard([&]() -> PyObject* {
    static const Sig<0> sig{"HookManager", {}};
    std::array<PyObject*, 0> a;
    if (!sig.parse_new(args, kwargs, a)) return nullptr;
    return HookManagerClass::create_in(tp, std::make_shared<hooks::HookManager>());
  });
}

PyObject* manager_register(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return guard([&]() -> PyObject* {
    static const Sig<3> sig{"register", {"name", "callback", "priority"}, 2};
    std::array<PyObject*, 3> a;
    std::string name;
    int32_t priority = 100;
    if (!sig.parse(args, nargs, kw, a) || !to_str(a[0], "name", &name) ||
        (a[2] && !to_int(a[2], "priority", &priority))) {
      return nullptr;
    }
    auto hook = std::make_unique<PyHookImpl>(std::move(name), Ref::borrow(a[1]), priority);
    without_gil([&] { manager(self).register_hook(std::move(hook)); });
    return none();
  });
}

PyObject* manager_unregister(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kw) {
  return guard([&]() -> PyObject* {
    static const Sig<1> sig{"unregister", {"name"}};
    std::array<PyObject*, 1> a;
    std::string_view name;
    if (!sig.parse(args, nargs, kw, a) || !to_str_view(a[0], "name", &name)) return nullptr;
    return boolean(without_gil([&] { return manager(self).unregister(name); }));
  });
}

PyObject* manager_run(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return guard([&]() -> PyObject* {
    static const Sig<1> sig{"run", {"ctx"}};
    std::array<PyObject*, 1> a;
    hooks::HookContext* ctx;
    if (!sig.parse(args, nargs, kw, a) || !ContextClass::convert(a[0], "ctx", &ctx)) return nullptr;
    hooks::HookContext copy = *ctx;
    // Keep the manager alive even if a hook drops the last Python reference to it.
    std::shared_ptr<hooks::HookManager> m = HookManagerClass::get(self);
    hooks::HookResult answer = without_gil([&] { return m->run(copy); });
    return ResultClass::create(std::move(answer));
  });
}

PyObject* manager_is_empty(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kw) {
  if (!no_args("is_empty", nargs, kw)) return nullptr;
  return guard([&] { return boolean(without_gil([&] { return manager(self).is_empty(); })); });
}

PyObject* manager_hook_names(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kw) {
  if (!no_args("hook_names", nargs, kw)) return nullptr;
  return guard([&]() -> PyObject* {
    std::vector<std::string> names = without_gil([&] { return manager(self).hook_names(); });
    Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(names.size())));
    if (!list) return nullptr;
    for (size_t i = 0; i < names.size(); ++i) {
      PyObject* s = str(names[i]).release();
      if (!s) return nullptr;
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), s);
    }
    return list.release();
  });
}

PyObject* manager_clear(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kw) {
  if (!no_args("clear", nargs, kw)) return nullptr;
  return guard([&] {
    without_gil([&] { manager(self).clear(); });
    return none();
  });
}

Py_ssize_t manager_len(PyObject* self) {
  return guard([&] {
    return static_cast<Py_ssize_t>(without_gil([&] { return manager(self).len(); }));
  });
}

PyObject* manager_repr(PyObject* self) {
  return guard([&] {
    size_t n = without_gil([&] { return manager(self).len(); });
    return str(fmt::format("HookManager(hooks={})", n)).release();
  });
}

PyMethodDef g_manager_methods[] = {
    {"register", fastcall(manager_register), kMethod,
     "register($self, name, callback, priority=100)\n--\n\nRegister a hook.\n\nArgs:\n"
     "    name: Hook name for identification\n"
     "    callback: Python callable that receives HookContext and returns HookResult\n"
     "    priority: Priority (lower runs first, default 100)"},
    {"unregister", fastcall(manager_unregister), kMethod,
     "unregister($self, name)\n--\n\nUnregister a hook by name."},
    {"run", fastcall(manager_run), kMethod, "run($self, ctx)\n--\n\nRun all hooks for an event."},
    {"is_empty", fastcall(manager_is_empty), kMethod,
     "is_empty($self)\n--\n\nCheck if no hooks are registered."},
    {"hook_names", fastcall(manager_hook_names), kMethod,
     "hook_names($self)\n--\n\nGet the names of all registered hooks."},
    {"clear", fastcall(manager_clear), kMethod, "clear($self)\n--\n\nClear all hooks."},
    {nullptr, nullptr, 0, nullptr}};

PyObject* make_manager_type() {
  return HookManagerClass::make(
      {.name = "brasswick.HookManager",
       .doc = "HookManager()\n--\n\n"
              "Manages a collection of hooks and executes them in order.\n\n"
              "Example:\n"
              "    manager = HookManager()\n\n"
              "    def block_shell(ctx):\n"
              "        if ctx.get_str(\"tool\") == \"shell\":\n"
              "            return HookResult.abort(\"shell is not allowed\")\n"
              "        return HookResult.continue_()\n\n"
              "    manager.register(\"block_shell\", block_shell, priority=10)\n"
              "    agent = ToolCallingAgent(client, tools, hooks=manager)",
       .methods = g_manager_methods,
       .tp_new = manager_new,
       .repr = manager_repr,
       .extra_slots = {{Py_sq_length, reinterpret_cast<void*>(manager_len)}}});
}

Registrar reg_event("HookEvent", make_event_type);
Registrar reg_context("HookContext", make_context_type);
Registrar reg_result("HookResult", make_result_type);
Registrar reg_manager("HookManager", make_manager_type);

}  // namespace
}  // namespace bw::py
