// A session store whose map lives in Redis, shared by every process that opens it with the
// same server, database and key prefix. Same operations and results as the in-memory store;
// each one is a single command or script, so it is atomic for every process.
//
// Keys, under the prefix P:
//   P session:<id>  the session (see session_codec.h); a session with an expiry also gets a
//                   server-side expiry, `grace` after its own, so forgotten sessions go away
//   P ids           set of every stored id: count() without scanning the keyspace
//   P expiry        sorted set id -> expires_at (only sessions with an expiry): the index that
//                   cleanup_expired() reads
// Lua scripts build session keys from the prefix, so the store needs one Redis server, not a
// cluster.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "orchestration/types.h"
#include "redis/client.h"
#include "redis/error.h"

namespace bw::redis {

struct StoreOptions {
  std::string key_prefix = "brasswick:";
  std::chrono::milliseconds timeout{5000};
  uint64_t expiry_grace_secs = 86400;
  std::optional<std::string> extra_ca_file;
};

class SessionStore {
 public:
  // No I/O: the connection is made by the first operation. An invalid URL gives its reason.
  static std::expected<SessionStore, std::string> open(std::string_view url, StoreOptions options);

  // Shares this store's client and keys.
  SessionStore with_default_ttl(int64_t secs) const;

  // The tasks hold the shared state themselves: the store object need not outlive them.
  rt::Task<std::expected<Session, RedisError>> create(std::string id) const;
  rt::Task<std::expected<std::optional<Session>, RedisError>> get(std::string id) const;
  rt::Task<std::expected<void, RedisError>> update(Session session) const;
  rt::Task<std::expected<std::optional<Session>, RedisError>> remove(std::string id) const;
  rt::Task<std::expected<size_t, RedisError>> count() const;
  rt::Task<std::expected<size_t, RedisError>> cleanup_expired() const;

  struct Shared;

 private:
  std::optional<int64_t> default_ttl_secs_;
  std::shared_ptr<const Shared> shared_;
};

}  // namespace bw::redis
