/*
 * Keeps sessions in a map that copies of a SessionStore share, guarded by an async reader-writer
 * lock. Each public method passes the shared pointer by value to a static coroutine, so the map
 * stays alive for the task's lifetime even if the store is destroyed. get and count take the read
 * lock; every mutation takes the write lock.
 */
#include "orchestration/session.h"

#include <vector>

namespace bw {

uint64_t expiry_after(uint64_t created_at, int64_t ttl) {
  if (ttl >= 0) {
    uint64_t t = static_cast<uint64_t>(ttl);
    // Saturates instead of wrapping: created_at UINT64_MAX - 5 with ttl 10 gives UINT64_MAX.
    return created_at > UINT64_MAX - t ? UINT64_MAX : created_at + t;
  }
  // -(INT64_MIN) does not fit in int64: negate in unsigned arithmetic.
  uint64_t back = 0 - static_cast<uint64_t>(ttl);
  // Example: created_at 100 and ttl -30 give 70; a ttl of -100 or less gives 0.
  return back >= created_at ? 0 : created_at - back;
}

SessionStore::SessionStore() : shared_(std::make_shared<Shared>()) {}

SessionStore SessionStore::with_default_ttl(int64_t secs) const {
  // The copy keeps shared_, so the new store sees the same sessions; only the TTL differs.
  SessionStore s = *this;
  s.default_ttl_secs_ = secs;
  return s;
}

rt::Task<Session> SessionStore::create(std::string id) const {
  Session session = Session::make(std::move(id));
  // Without a default TTL, expires_at stays empty and the session never expires.
  if (default_ttl_secs_) session.expires_at = expiry_after(session.created_at, *default_ttl_secs_);
  return do_create(shared_, std::move(session));
}
rt::Task<std::optional<Session>> SessionStore::get(std::string id) const {
  return do_get(shared_, std::move(id));
}
rt::Task<void> SessionStore::update(Session session) const {
  return do_update(shared_, std::move(session));
}
rt::Task<std::optional<Session>> SessionStore::remove(std::string id) const {
  return do_remove(shared_, std::move(id));
}
rt::Task<size_t> SessionStore::count() const { return do_count(shared_); }
rt::Task<size_t> SessionStore::cleanup_expired() const { return do_cleanup_expired(shared_); }

rt::Task<Session> SessionStore::do_create(SharedPtr shared, Session session) {
  auto guard = co_await rt::AsyncRwLock::write(shared->lock);
  // An existing session with the same id is overwritten rather than reported.
  shared->sessions.insert_or_assign(session.id, session);
  co_return session;
}

rt::Task<std::optional<Session>> SessionStore::do_get(SharedPtr shared, std::string id) {
  auto guard = co_await rt::AsyncRwLock::read(shared->lock);
  auto it = shared->sessions.find(id);
  if (it == shared->sessions.end()) co_return std::nullopt;
  co_return it->second;
}

rt::Task<void> SessionStore::do_update(SharedPtr shared, Session session) {
  auto guard = co_await rt::AsyncRwLock::write(shared->lock);
  // The id is copied out first so that the key does not refer into the session being moved.
  std::string key = session.id;
  shared->sessions.insert_or_assign(std::move(key), std::move(session));
}

rt::Task<std::optional<Session>> SessionStore::do_remove(SharedPtr shared, std::string id) {
  auto guard = co_await rt::AsyncRwLock::write(shared->lock);
  // extract takes the node out of the map, so the session can be moved out without a copy; an
  // absent id gives an empty node.
  auto node = shared->sessions.extract(id);
  if (node.empty()) co_return std::nullopt;
  co_return std::move(node.mapped());
}

rt::Task<size_t> SessionStore::do_count(SharedPtr shared) {
  auto guard = co_await rt::AsyncRwLock::read(shared->lock);
  co_return shared->sessions.size();
}

rt::Task<size_t> SessionStore::do_cleanup_expired(SharedPtr shared) {
  auto guard = co_await rt::AsyncRwLock::write(shared->lock);
  // erase_if returns how many sessions it removed; expiry is judged by the clock at the moment of
  // cleanup.
  co_return std::erase_if(shared->sessions, [](const auto& kv) { return kv.second.is_expired(); });
}

}  // namespace bw
