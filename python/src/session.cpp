// SessionMessage, Session and SessionStore.
#include <cmath>
#include <cstdlib>
#include <variant>

#include "kit/await.h"
#include "kit/def.h"
#include "kit/registry.h"
#include "orchestration/session.h"
#include "redis/session_store.h"
#include "text/repr.h"

namespace bw::py {
namespace {

// ---- SessionMessage ----

SessionMessage assistant(std::string content, std::optional<std::string> agent) {
  // Only this factory sets the agent; user and system messages keep whatever SessionMessage::make
  // gives agent.
  SessionMessage m = SessionMessage::make("assistant", std::move(content));
  // The optional is moved as it is, so agent=None leaves the message without an agent.
  m.agent = std::move(agent);
  return m;
}

std::string message_repr(const SessionMessage& m) {
  // The content is shortened by text::truncate_str so long messages keep the repr short; the role
  // is printed whole.
  return "SessionMessage(role='" + m.role + "', content='" + text::truncate_str(m.content) + "')";
}

PyObject* make_message_type() {
  return Define<SessionMessage>("SessionMessage", "Session message in a conversation.")
      .method<[](std::string c) { return SessionMessage::make("user", std::move(c)); }>(
          "user(content)\n--\n\nCreate a user message.")
      .method<&assistant>("assistant(content, agent=None)\n--\n\nCreate an assistant message.")
      .method<[](std::string c) { return SessionMessage::make("system", std::move(c)); }>(
          "system(content)\n--\n\nCreate a system message.")
      .prop<&SessionMessage::role>("role", "Get the role.")
      .prop<&SessionMessage::content>("content", "Get the content.")
      .prop<&SessionMessage::agent>("agent", "Get the agent name (if any).")
      .repr<&message_repr>()
      .make();
}

// ---- Session ----

std::string session_repr(const Session& s) {
  // messages= counts the history entries, not their size in text.
  return "Session(id='" + s.id + "', messages=" + std::to_string(s.history.size()) + ")";
}

PyObject* make_session_type() {
  // Unlike the builders elsewhere, add_message and clear_history take Session& and change the
  // Python object in place.
  return Define<Session>("Session", "Session(id)\n--\n\nSession for maintaining conversation state.")
      .init<[](std::string id) { return Session::make(std::move(id)); }>()
      .method<[](Session& s, const SessionMessage& m) { s.add_message(m); }>(
          "add_message($self, message)\n--\n\nAdd a message to history.")
      .method<[](Session& s) { s.history.clear(); }>(
          "clear_history($self)\n--\n\nClear conversation history.")
      .method<[](const Session& s) { return s.is_expired(); }>(
          "is_expired($self)\n--\n\nCheck if session is expired.")
      .prop<&Session::id>("id", "Get the session ID.")
      .prop<&Session::history>("history", "Get conversation history.")
      .repr<&session_repr>()
      .make();
}

// ---- SessionStore ----
// In memory (the constructor) or in Redis (SessionStore.redis). The tasks hold the store's
// shared state, so the Python object may be freed while they run.

struct Store {
  // Which backend a Store holds is fixed when it is made; with_default_ttl_secs answers a new
  // Store on the same backend.
  std::variant<SessionStore, redis::SessionStore> impl;
};

std::expected<Store, InvalidValue> open_redis(std::string_view url, std::string key_prefix,
                                              double timeout, int64_t expiry_grace_secs) {
  // Written as !(timeout > 0) so NaN is refused too, since every comparison with NaN is false; the
  // upper bound is one year in seconds.
  if (!(timeout > 0) || timeout > 86400 * 365.0) {
    return std::unexpected(InvalidValue{"timeout must be a positive number of seconds"});
  }
  // The grace period is checked before the cast below, which turns it into an unsigned count.
  if (expiry_grace_secs < 0) {
    return std::unexpected(InvalidValue{"expiry_grace_secs must not be negative"});
  }
  redis::StoreOptions o;
  o.key_prefix = std::move(key_prefix);
  // The timeout is rounded to whole milliseconds with a floor of 1: 5.0 gives 5000 ms and 0.0004
  // rounds to 0, then becomes 1 ms.
  o.timeout = std::chrono::milliseconds(std::max<int64_t>(1, std::llround(timeout * 1000)));
  // The value is already known not to be negative, so the unsigned cast keeps it.
  o.expiry_grace_secs = static_cast<uint64_t>(expiry_grace_secs);
  // The extra CA file is read from the environment each time a store is opened, and only when the
  // variable is set.
  if (const char* ca = std::getenv("BRASSWICK_EXTRA_CA_FILE"); ca != nullptr) o.extra_ca_file = ca;
  auto store = redis::SessionStore::open(url, std::move(o));
  // Any open failure, such as a bad URL, reaches Python as an InvalidValue carrying the store's
  // message.
  if (!store) return std::unexpected(InvalidValue{std::move(store.error())});
  return Store{std::move(*store)};
}

// Runs `op` on whichever store backs `s`; the result becomes the awaitable.
template <class Op>
PyObject* on_store(const Store& s, Op&& op) {
  // std::visit calls op with whichever backend is present, so both store types must provide the
  // same method names; await_value wraps what op returns as the awaitable.
  return std::visit([&](const auto& store) -> PyObject* { return await_value(op(store)); }, s.impl);
}

// The default constructor gives an in-memory store; redis opens one through open_redis, and every
// other method goes through on_store or std::visit.
PyObject* make_store_type() {
  using S = const Store&;
  return Define<Store>("SessionStore",
                       "SessionStore()\n--\n\nSession store for managing multiple sessions.")
      .init<[] { return Store{SessionStore()}; }>()
      .method<&open_redis>(
          "redis(url, key_prefix='brasswick:', timeout=5.0, expiry_grace_secs=86400)\n--\n\n"
          "Open a session store kept in Redis and shared by every process that opens it.")
      .method<[](S s, int64_t secs) {
        // The copy is wrapped back into a Store, so the TTL change never changes the backend.
        return std::visit([&](const auto& st) { return Store{st.with_default_ttl(secs)}; }, s.impl);
      }>("with_default_ttl_secs($self, secs)\n--\n\nSet default TTL in seconds.")
      .method<[](S s, std::string id) {
        // id is moved inside op; this is safe only because std::visit calls op exactly once.
        return on_store(s, [&](const auto& st) { return st.create(std::move(id)); });
      }>("create($self, id)\n--\n\nCreate a new session.")
      .method<[](S s, std::string id) {
        return on_store(s, [&](const auto& st) { return st.get(std::move(id)); });
      }>("get($self, id)\n--\n\nGet a session by ID.")
      .method<[](S s, const Session& session) {
        // The session is passed by reference to the backend's update, and the call result becomes
        // the awaitable.
        return on_store(s, [&](const auto& st) { return st.update(session); });
      }>("update($self, session)\n--\n\nUpdate a session.")
      .method<[](S s, std::string id) {
        // Like create and get, the id is moved into the single call made through on_store.
        return on_store(s, [&](const auto& st) { return st.remove(std::move(id)); });
      }>("remove($self, id)\n--\n\nRemove a session.")
      .method<[](S s) { return on_store(s, [](const auto& st) { return st.count(); }); }>(
          "count($self)\n--\n\nGet session count.")
      .method<[](S s) { return on_store(s, [](const auto& st) { return st.cleanup_expired(); }); }>(
          "cleanup_expired($self)\n--\n\nCleanup expired sessions.")
      .repr<[](S) { return std::string("SessionStore()"); }>()
      .make();
}

// Three registrars, one per class, each pairing the Python name with its type factory.
Registrar reg_message("SessionMessage", make_message_type);
Registrar reg_session("Session", make_session_type);
Registrar reg_store("SessionStore", make_store_type);

}  // namespace
}  // namespace bw::py
