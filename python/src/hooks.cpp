// HookEvent, HookContext, HookResult and HookManager.
//
// Every call into the core manager is made with the GIL released (see hooks/manager.h): a
// pass may be running on a worker thread, holding the manager's lock while it waits for the
// GIL to call a Python hook, so a thread that kept the GIL while waiting for that lock would
// deadlock with it. Each Python hook takes the GIL for its own call.
#include "hooks.h"

#include <fmt/format.h>

#include "kit/def.h"
#include "kit/gc.h"
#include "kit/gil.h"
#include "kit/registry.h"

namespace bw::py {
namespace {

using hooks::HookEvent;
using EventClass = Class<hooks::HookEvent>;
using ContextClass = Class<hooks::HookContext>;
using ResultClass = Class<hooks::HookResult>;

// "Hook '<name>' error: <qualified type name>: <str(exc)>\n" for the raised exception, which
// is cleared. The line goes to sys.stderr as one str, so NULs and any other characters in the
// name or the text are written whole.
void report_hook_error(std::string_view hook_name) {
  Ref exc = Ref::steal(PyErr_GetRaisedException());
  PyTypeObject* tp = exc ? Py_TYPE(exc.get()) : reinterpret_cast<PyTypeObject*>(PyExc_Exception);
  Ref type = Ref::steal(PyType_GetQualName(tp));
  if (!type) {
    PyErr_Clear();
    type = str(tp->tp_name);
  }
  Ref text = exc ? Ref::steal(PyObject_Str(exc.get())) : Ref();
  if (!text) {
    PyErr_Clear();
    text = str("<exception str() failed>");
  }
  Ref name = str(hook_name);
  Ref line;
  if (name && type && text) {
    line = Ref::steal(
        PyUnicode_FromFormat("Hook '%U' error: %U: %U\n", name.get(), type.get(), text.get()));
  }
  if (!line) {
    PyErr_Clear();
    return;
  }
  // Like PySys_WriteStderr: the C stream when sys.stderr is missing or fails.
  PyObject* err = PySys_GetObject("stderr");  // borrowed
  if (err && err != Py_None &&
      Ref::steal(PyObject_CallMethod(err, "write", "O", line.get()))) {
    return;
  }
  PyErr_Clear();
  Ref bytes = Ref::steal(PyUnicode_AsEncodedString(line.get(), "utf-8", "backslashreplace"));
  if (bytes) {
    fwrite(PyBytes_AS_STRING(bytes.get()), 1, static_cast<size_t>(PyBytes_GET_SIZE(bytes.get())),
           stderr);
  }
  PyErr_Clear();
}

// The hook made by HookManager.register: a Python callback with a name and a priority.
class PyHookImpl final : public hooks::Hook {
 public:
  // Call with the GIL held. The callback is released with the GIL taken, on any thread.
  PyHookImpl(std::string name, Ref callback, int32_t priority)
      : name_(std::move(name)), callback_(std::move(callback)), priority_(priority) {}

  std::string_view name() const override { return name_; }
  int32_t priority() const override { return priority_; }
  // For the owner's tp_traverse / tp_clear, GIL held.
  int visit(visitproc visit, void* arg) const {
    Py_VISIT(callback_.get());
    return 0;
  }
  void clear() const { callback_ = SharedRef(); }

  // A callback that raises is reported on stderr and, like any answer that is not a
  // HookResult, counts as Continue; so does a callback the collector has cleared.
  hooks::HookResult on_event(const hooks::HookContext& ctx) override {
    GilGuard gil;
    if (!gil.ok()) return hooks::HookResult::continue_();  // the interpreter is exiting
    if (!callback_.get()) return hooks::HookResult::continue_();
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
  mutable SharedRef callback_;  // guarded by the GIL
  int32_t priority_;
};

// ---- HookEvent ----

PyObject* make_event_type() {
  return Define<HookEvent>("HookEvent", "Hook event type enumeration.")
      .value<HookEvent::kBeforeAgentStart>(
          "before_agent_start()\n--\n\nBefore the agent starts a run.")
      .value<HookEvent::kAfterAgentEnd>("after_agent_end()\n--\n\nAfter the agent ends a run.")
      .value<HookEvent::kBeforeAgentStep>("before_agent_step()\n--\n\nBefore each agent step.")
      .value<HookEvent::kAfterAgentStep>("after_agent_step()\n--\n\nAfter each agent step.")
      .value<HookEvent::kBeforeToolCall>("before_tool_call()\n--\n\nBefore a tool is called.")
      .value<HookEvent::kAfterToolCall>(
          "after_tool_call()\n--\n\nAfter a tool call returns.")
      .value<HookEvent::kBeforeLlmRequest>(
          "before_llm_request()\n--\n\nBefore a model request is sent.")
      .value<HookEvent::kAfterLlmResponse>(
          "after_llm_response()\n--\n\nAfter a model response arrives.")
      .str<&hooks::event_name>()
      .make();
}

// ---- HookContext ----

using hooks::HookContext;

std::string context_repr(const HookContext& c) {
  return fmt::format("HookContext(event={})", hooks::event_name(c.event));
}

PyObject* make_context_type() {
  return Define<HookContext>("HookContext", "HookContext(event)\n--\n\nContext passed to hooks.")
      .init<[](const HookEvent& e) { return HookContext(e); }>()
      .method<[](std::string tool, std::string arguments) {
        return HookContext::tool_call(std::move(tool), std::move(arguments));
      }>("tool_call(tool_name, arguments)\n--\n\nCreate a context for a tool call.")
      .method<[](std::string id) { return HookContext::agent_start(std::move(id)); }>(
          "agent_start(agent_id)\n--\n\nCreate a context for an agent start.")
      .method<[](const HookContext& c, std::string_view key) {
        auto v = c.get_str(key);
        return v ? std::optional<std::string>(*v) : std::nullopt;
      }>("get_str($self, key)\n--\n\nGet a string value from the data.")
      .prop<&HookContext::event>("event", "Get the event type.")
      .prop<&HookContext::data>("data", "Get data as a Python object.")
      .prop<&HookContext::correlation_id>("correlation_id", "Get the correlation ID if set.")
      .repr<&context_repr>()
      .make();
}

// ---- HookResult ----

using hooks::HookResult;

PyObject* make_result_type() {
  return Define<HookResult>("HookResult", "Result from a hook execution.")
      .method<&HookResult::continue_>(
          "continue_()\n--\n\nCreate a Continue result (allow operation to proceed).")
      .method<&HookResult::continue_with>(
          "continue_with(data)\n--\n\nCreate a ContinueWith result (modify data and proceed).")
      .method<&HookResult::skip>("skip()\n--\n\nCreate a Skip result (skip the operation).")
      .method<&HookResult::skip_with>(
          "skip_with(data)\n--\n\nCreate a SkipWith result (skip and return this value).")
      .method<&HookResult::abort>("abort(message)\n--\n\nCreate an Abort result (abort with error).")
      .method<[](const HookResult& r) { return r.should_continue(); }>(
          "should_continue($self)\n--\n\nCheck if this result allows continuation.")
      .method<[](const HookResult& r) { return r.should_skip(); }>(
          "should_skip($self)\n--\n\nCheck if this result skips the operation.")
      .method<[](const HookResult& r) { return r.is_abort(); }>(
          "is_abort($self)\n--\n\nCheck if this result aborts.")
      .method<[](const HookResult& r) {
        auto m = r.error_message();
        return m ? std::optional<std::string>(*m) : std::nullopt;
      }>("error_message($self)\n--\n\nGet the error message if abort.")
      .repr<[](const HookResult& r) { return r.repr(); }>()
      .make();
}

// ---- HookManager ----

HookManagerBox make_manager() { return {std::make_shared<hooks::HookManager>(), 0}; }

void register_hook(const HookManagerBox& m, std::string name, PyObject* callback,
                   int32_t priority) {
  auto hook = std::make_unique<PyHookImpl>(std::move(name), Ref::borrow(callback), priority);
  without_gil([&] { m.core->register_hook(std::move(hook)); });
}

HookResult run(const HookManagerBox& m, const HookContext& ctx) {
  HookContext copy = ctx;
  // Keeps the manager alive even if a hook drops the last Python reference to it.
  std::shared_ptr<hooks::HookManager> core = m.core;
  return without_gil([&] { return core->run(copy); });
}

size_t manager_len(const HookManagerBox& m) {
  return without_gil([&] { return m.core->len(); });
}

Py_ssize_t len_slot(PyObject* self) {
  return guard([&] { return static_cast<Py_ssize_t>(manager_len(HookManagerClass::get(self))); });
}

// See hooks.h: only while agents reporting this object are the core's other holders.
bool owns_hooks(const HookManagerBox& m) {
  return sole_owner(m.core, static_cast<long>(m.agent_holders));
}

int traverse(const HookManagerBox& m, visitproc visit, void* arg) {
  if (!owns_hooks(m)) return 0;
  int rc = 0;
  m.core->try_for_each([&](const hooks::Hook& h) {
    if (auto* py = dynamic_cast<const PyHookImpl*>(&h); py && rc == 0) rc = py->visit(visit, arg);
  });
  return rc;
}

void clear(HookManagerBox& m) {
  if (!owns_hooks(m)) return;
  m.core->try_for_each([](const hooks::Hook& h) {
    if (auto* py = dynamic_cast<const PyHookImpl*>(&h)) py->clear();
  });
}

PyObject* make_manager_type() {
  using M = const HookManagerBox&;
  return Define<HookManagerBox>("HookManager",
             "HookManager()\n--\n\n"
             "Manages a collection of hooks and executes them in order.\n\n"
             "Example:\n"
             "    manager = HookManager()\n\n"
             "    def block_shell(ctx):\n"
             "        if ctx.get_str(\"tool\") == \"shell\":\n"
             "            return HookResult.abort(\"shell is not allowed\")\n"
             "        return HookResult.continue_()\n\n"
             "    manager.register(\"block_shell\", block_shell, priority=10)\n"
             "    agent = ToolCallingAgent(client, tools, hooks=manager)")
      .init<&make_manager>()
      .method<&register_hook>(
          "register($self, name, callback, priority=100)\n--\n\nRegister a hook.\n\nArgs:\n"
          "    name: Hook name for identification\n"
          "    callback: Python callable that receives HookContext and returns HookResult\n"
          "    priority: Priority (lower runs first, default 100)")
      .method<[](M m, std::string_view name) {
        return without_gil([&] { return m.core->unregister(name); });
      }>("unregister($self, name)\n--\n\nUnregister a hook by name.")
      .method<&run>("run($self, ctx)\n--\n\nRun all hooks for an event.")
      .method<[](M m) { return manager_len(m) == 0; }>(
          "is_empty($self)\n--\n\nCheck if no hooks are registered.")
      .method<[](M m) { return without_gil([&] { return m.core->hook_names(); }); }>(
          "hook_names($self)\n--\n\nGet the names of all registered hooks.")
      .method<[](M m) { without_gil([&] { m.core->clear(); }); }>(
          "clear($self)\n--\n\nClear all hooks.")
      .repr<[](M m) { return fmt::format("HookManager(hooks={})", manager_len(m)); }>()
      .slot(Py_sq_length, reinterpret_cast<void*>(&len_slot))
      .gc<&traverse, &clear>()
      .make();
}

Registrar reg_event("HookEvent", make_event_type);
Registrar reg_context("HookContext", make_context_type);
Registrar reg_result("HookResult", make_result_type);
Registrar reg_manager("HookManager", make_manager_type);

}  // namespace
}  // namespace bw::py
