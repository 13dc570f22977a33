// SessionMessage, Session and SessionStore.
#include "kit/args.h"
#include "kit/bridge.h"
#include "kit/class.h"
#include "kit/registry.h"
#include "orchestration/session.h"
#include "text/repr.h"

namespace bw::py {
namespace {

using MessageClass = Class<SessionMessage>;
using SessionClass = Class<Session>;
using StoreClass = Class<SessionStore>;

// ---- SessionMessage ----

PyObject* message_make(const Sig<1>& sig, const char* role, PyObject* const* args,
                       Py_ssize_t nargs, PyObject* kwnames) {
  std::array<PyObject*, 1> a;
  std::string content;
  if (!sig.parse(args, nargs, kwnames, a) || !to_str(a[0], "content", &content)) return nullptr;
  return MessageClass::create(SessionMessage::make(role, std::move(content)));
}

PyObject* message_user(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  static const Sig<1> sig{"user", {"content"}};
  return guard([&] { return message_make(sig, "user", args, nargs, kw); });
}
PyObject* message_system(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  static const Sig<1> sig{"system", {"content"}};
  return guard([&] { return message_make(sig, "system", args, nargs, kw); });
}
PyObject* message_assistant(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return guard([&]() -> PyObject* {
    static const Sig<2> sig{"assistant", {"content", "agent"}, 1};
    std::array<PyObject*, 2> a;
    std::string content;
    std::optional<std::string> agent;
    if (!sig.parse(args, nargs, kw, a) || !to_str(a[0], "content", &content) ||
        !to_opt(a[1], "agent", &agent, to_str)) {
      return nullptr;
    }
    SessionMessage m = SessionMessage::make("assistant", std::move(content));
    m.agent = std::move(agent);
    return MessageClass::create(std::move(m));
  });
}

PyObject* message_role(PyObject* self, void*) { return str(MessageClass::get(self).role).release(); }
PyObject* message_content(PyObject* self, void*) {
  return str(MessageClass::get(self).content).release();
}
PyObject* message_agent(PyObject* self, void*) {
  const auto& agent = MessageClass::get(self).agent;
  return agent ? str(*agent).release() : none();
}
PyObject* message_repr(PyObject* self) {
  const auto& m = MessageClass::get(self);
  return str("SessionMessage(role='" + m.role + "', content='" + text::truncate_str(m.content) +
             "')")
      .release();
}

PyMethodDef g_message_methods[] = {
    {"user", fastcall(message_user), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "user(content)\n--\n\nCreate a user message."},
    {"assistant", fastcall(message_assistant), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "assistant(content, agent=None)\n--\n\nCreate an assistant message."},
    {"system", fastcall(message_system), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "system(content)\n--\n\nCreate a system message."},
    {nullptr, nullptr, 0, nullptr}};

PyGetSetDef g_message_getset[] = {
    {"role", message_role, nullptr, "Get the role.", nullptr},
    {"content", message_content, nullptr, "Get the content.", nullptr},
    {"agent", message_agent, nullptr, "Get the agent name (if any).", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyObject* make_message_type() {
  return MessageClass::make({.name = "brasswick.SessionMessage",
                             .doc = "Session message in a conversation.",
                             .methods = g_message_methods,
                             .getset = g_message_getset,
                             .repr = message_repr});
}

// ---- Session ----

PyObject* session_new(PyTypeObject* tp, PyObject* args, PyObject* kwargs) {
  return guard([&]() -> PyObject* {
    static const Sig<1> sig{"Session", {"id"}};
    std::array<PyObject*, 1> a;
    std::string id;
    if (!sig.parse_new(args, kwargs, a) || !to_str(a[0], "id", &id)) return nullptr;
    return SessionClass::create_in(tp, Session::make(std::move(id)));
  });
}

PyObject* session_id(PyObject* self, void*) { return str(SessionClass::get(self).id).release(); }
PyObject* session_history(PyObject* self, void*) {
  return guard([&]() -> PyObject* {
    const auto& history = SessionClass::get(self).history;
    Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(history.size())));
    if (!list) return nullptr;
    for (size_t i = 0; i < history.size(); ++i) {
      PyObject* m = MessageClass::create(history[i]);
      if (!m) return nullptr;
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), m);
    }
    return list.release();
  });
}

PyObject* session_add_message(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kw) {
  return guard([&]() -> PyObject* {
    static const Sig<1> sig{"add_message", {"message"}};
    std::array<PyObject*, 1> a;
    SessionMessage* m;
    if (!sig.parse(args, nargs, kw, a) || !MessageClass::convert(a[0], "message", &m)) {
      return nullptr;
    }
    SessionClass::get(self).add_message(*m);
    return none();
  });
}
PyObject* session_clear_history(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kw) {
  if (!no_args("clear_history", nargs, kw)) return nullptr;
  SessionClass::get(self).history.clear();
  return none();
}
PyObject* session_is_expired(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kw) {
  if (!no_args("is_expired", nargs, kw)) return nullptr;
  return boolean(SessionClass::get(self).is_expired());
}
PyObject* session_repr(PyObject* self) {
  const auto& s = SessionClass::get(self);
  return str("Session(id='" + s.id + "', messages=" + std::to_string(s.history.size()) + ")")
      .release();
}

PyMethodDef g_session_methods[] = {
    {"add_message", fastcall(session_add_message), METH_FASTCALL | METH_KEYWORDS,
     "add_message($self, message)\n--\n\nAdd a message to history."},
    {"clear_history", fastcall(session_clear_history), METH_FASTCALL | METH_KEYWORDS,
     "clear_history($self)\n--\n\nClear conversation history."},
    {"is_expired", fastcall(session_is_expired), METH_FASTCALL | METH_KEYWORDS,
     "is_expired($self)\n--\n\nCheck if session is expired."},
    {nullptr, nullptr, 0, nullptr}};

PyGetSetDef g_session_getset[] = {
    {"id", session_id, nullptr, "Get the session ID.", nullptr},
    {"history", session_history, nullptr, "Get conversation history.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyObject* make_session_type() {
  return SessionClass::make({.name = "brasswick.Session",
                             .doc = "Session(id)\n--\n\nSession for maintaining conversation state.",
                             .methods = g_session_methods,
                             .getset = g_session_getset,
                             .tp_new = session_new,
                             .repr = session_repr});
}

// ---- SessionStore ----

PyObject* store_new(PyTypeObject* tp, PyObject* args, PyObject* kwargs) {
  return guard([&]() -> PyObject* {
    static const Sig<0> sig{"SessionStore", {}};
    std::array<PyObject*, 0> a;
    if (!sig.parse_new(args, kwargs, a)) return nullptr;
    return StoreClass::create_in(tp);
  });
}

PyObject* store_with_default_ttl_secs(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                      PyObject* kw) {
  return guard([&]() -> PyObject* {
    static const Sig<1> sig{"with_default_ttl_secs", {"secs"}};
    std::array<PyObject*, 1> a;
    int64_t secs;
    if (!sig.parse(args, nargs, kw, a) || !to_i64(a[0], "secs", &secs)) return nullptr;
    return StoreClass::create(StoreClass::get(self).with_default_ttl(secs));
  });
}

// Awaitable methods hold a copy of the store (it shares the map) in the coroutine frame, so the
// Python object may be freed while the work runs.
PyObject* session_or_none(std::optional<Session> s) {
  return s ? SessionClass::create(std::move(*s)) : none();
}

PyObject* store_create(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return guard([&]() -> PyObject* {
    static const Sig<1> sig{"create", {"id"}};
    std::array<PyObject*, 1> a;
    std::string id;
    if (!sig.parse(args, nargs, kw, a) || !to_str(a[0], "id", &id)) return nullptr;
    return spawn_awaitable([](SessionStore store, std::string id) -> rt::Task<Deliver> {
      Session s = co_await store.create(std::move(id));
      co_return [s = std::move(s)]() mutable { return SessionClass::create(std::move(s)); };
    }(StoreClass::get(self), std::move(id)));
  });
}

PyObject* store_get(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return guard([&]() -> PyObject* {
    static const Sig<1> sig{"get", {"id"}};
    std::array<PyObject*, 1> a;
    std::string id;
    if (!sig.parse(args, nargs, kw, a) || !to_str(a[0], "id", &id)) return nullptr;
    return spawn_awaitable([](SessionStore store, std::string id) -> rt::Task<Deliver> {
      auto s = co_await store.get(std::move(id));
      co_return [s = std::move(s)]() mutable { return session_or_none(std::move(s)); };
    }(StoreClass::get(self), std::move(id)));
  });
}

PyObject* store_update(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return guard([&]() -> PyObject* {
    static const Sig<1> sig{"update", {"session"}};
    std::array<PyObject*, 1> a;
    Session* session;
    if (!sig.parse(args, nargs, kw, a) || !SessionClass::convert(a[0], "session", &session)) {
      return nullptr;
    }
    return spawn_awaitable([](SessionStore store, Session s) -> rt::Task<Deliver> {
      co_await store.update(std::move(s));
      co_return deliver_none();
    }(StoreClass::get(self), *session));
  });
}

PyObject* store_remove(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return guard([&]() -> PyObject* {
    static const Sig<1> sig{"remove", {"id"}};
    std::array<PyObject*, 1> a;
    std::string id;
    if (!sig.parse(args, nargs, kw, a) || !to_str(a[0], "id", &id)) return nullptr;
    return spawn_awaitable([](SessionStore store, std::string id) -> rt::Task<Deliver> {
      auto s = co_await store.remove(std::move(id));
      co_return [s = std::move(s)]() mutable { return session_or_none(std::move(s)); };
    }(StoreClass::get(self), std::move(id)));
  });
}

PyObject* store_count(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kw) {
  return guard([&]() -> PyObject* {
    if (!no_args("count", nargs, kw)) return nullptr;
    return spawn_awaitable([](SessionStore store) -> rt::Task<Deliver> {
      size_t n = co_await store.count();
      co_return [n] { return PyLong_FromSize_t(n); };
    }(StoreClass::get(self)));
  });
}

PyObject* store_cleanup_expired(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kw) {
  return guard([&]() -> PyObject* {
    if (!no_args("cleanup_expired", nargs, kw)) return nullptr;
    return spawn_awaitable([](SessionStore store) -> rt::Task<Deliver> {
      size_t n = co_await store.cleanup_expired();
      co_return [n] { return PyLong_FromSize_t(n); };
    }(StoreClass::get(self)));
  });
}

PyObject* store_repr(PyObject*) { return str("SessionStore()").release(); }

PyMethodDef g_store_methods[] = {
    {"with_default_ttl_secs", fastcall(store_with_default_ttl_secs), METH_FASTCALL | METH_KEYWORDS,
     "with_default_ttl_secs($self, secs)\n--\n\nSet default TTL in seconds."},
    {"create", fastcall(store_create), METH_FASTCALL | METH_KEYWORDS,
     "create($self, id)\n--\n\nCreate a new session."},
    {"get", fastcall(store_get), METH_FASTCALL | METH_KEYWORDS,
     "get($self, id)\n--\n\nGet a session by ID."},
    {"update", fastcall(store_update), METH_FASTCALL | METH_KEYWORDS,
     "update($self, session)\n--\n\nUpdate a session."},
    {"remove", fastcall(store_remove), METH_FASTCALL | METH_KEYWORDS,
     "remove($self, id)\n--\n\nRemove a session."},
    {"count", fastcall(store_count), METH_FASTCALL | METH_KEYWORDS,
     "count($self)\n--\n\nGet session count."},
    {"cleanup_expired", fastcall(store_cleanup_expired), METH_FASTCALL | METH_KEYWORDS,
     "cleanup_expired($self)\n--\n\nCleanup expired sessions."},
    {nullptr, nullptr, 0, nullptr}};

PyObject* make_store_type() {
  return StoreClass::make({.name = "brasswick.SessionStore",
                           .doc = "SessionStore()\n--\n\nSession store for managing multiple sessions.",
                           .methods = g_store_methods,
                           .tp_new = store_new,
                           .repr = store_repr});
}

Registrar reg_message("SessionMessage", make_message_type);
Registrar reg_session("Session", make_session_type);
Registrar reg_store("SessionStore", make_store_type);

}  // namespace
}  // namespace bw::py
