// A shared in-memory map of sessions with optional expiry.
//
// Stores made from one another with `with_default_ttl` share the map and its lock. Every
// operation takes the lock once, for its own map access only; waiting suspends the coroutine.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "orchestration/types.h"
#include "runtime/async_rwlock.h"

namespace bw {

class SessionStore {
 public:
  SessionStore();

  // A store with the given default TTL that shares this store's map.
  SessionStore with_default_ttl(int64_t secs) const;
  std::optional<int64_t> default_ttl_secs() const { return default_ttl_secs_; }

  // The tasks hold the shared map themselves: the store object need not outlive them.
  rt::Task<Session> create(std::string id) const;
  rt::Task<std::optional<Session>> get(std::string id) const;
  rt::Task<void> update(Session session) const;
  rt::Task<std::optional<Session>> remove(std::string id) const;
  rt::Task<size_t> count() const;
  rt::Task<size_t> cleanup_expired() const;

 private:
  struct Shared {
    std::shared_ptr<rt::AsyncRwLock> lock = rt::AsyncRwLock::create();
    std::unordered_map<std::string, Session> sessions;  // guarded by lock
  };
  using SharedPtr = std::shared_ptr<Shared>;
  static rt::Task<Session> do_create(SharedPtr shared, Session session);
  static rt::Task<std::optional<Session>> do_get(SharedPtr shared, std::string id);
  static rt::Task<void> do_update(SharedPtr shared, Session session);
  static rt::Task<std::optional<Session>> do_remove(SharedPtr shared, std::string id);
  static rt::Task<size_t> do_count(SharedPtr shared);
  static rt::Task<size_t> do_cleanup_expired(SharedPtr shared);

  std::optional<int64_t> default_ttl_secs_;
  SharedPtr shared_;
};

// created_at + ttl, saturating at 0 (an expiry before the epoch means "expired already").
uint64_t expiry_after(uint64_t created_at, int64_t ttl_secs);

}  // namespace bw
