// A pipelined Redis connection driven by the module's runtime.
//
// hiredis encodes commands and parses replies (no I/O of its own); the socket (plain TCP, or
// TLS for rediss://) is an Asio stream on a strand of the background runtime. Any number of
// callers share one connection: commands are written in batches as they arrive and replies are
// matched to callers in order, so a thousand concurrent operations cost queue entries, not
// threads.
//
// Faults: every call ends within the time-out with a reply or a RedisError. A call that gets
// no reply in time closes the connection (its other in-flight calls fail too: their replies
// can no longer be matched); a broken connection fails the calls on it. The next call connects
// again, so the client recovers when the server is back. Calls not yet written when a
// connection fails wait for the next one.
#pragma once

#include <hiredis.h>

#include <chrono>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "redis/error.h"
#include "redis/url.h"
#include "runtime/runtime.h"

namespace bw::redis {

struct ReplyDeleter {
  void operator()(redisReply* r) const { freeReplyObject(r); }
};
using Reply = std::unique_ptr<redisReply, ReplyDeleter>;

struct ClientOptions {
  Endpoint endpoint;
  std::chrono::milliseconds timeout{5000};
  // Extra PEM roots for rediss://, trusted besides the system's (BRASSWICK_EXTRA_CA_FILE).
  std::optional<std::string> extra_ca_file;
};

class Connection;

// Thread-safe; copies of the shared_ptr share the connection. Destroying the last one closes
// the connection once the calls on it have ended.
class Client {
 public:
  static std::shared_ptr<Client> create(ClientOptions options);
  ~Client();

  // Sends one command (its arguments, unformatted). An error reply from the server is a reply
  // (type REDIS_REPLY_ERROR), not a RedisError. Must be awaited on a strand (as every task
  // spawned by the runtime is). Cancelling the awaiting task abandons the reply.
  rt::Task<std::expected<Reply, RedisError>> call(std::span<const std::string_view> args) const;

  const Endpoint& endpoint() const;

 private:
  explicit Client(std::shared_ptr<Connection> c);
  // The connection of this process. A child made by fork() connects anew: the parent's socket
  // (and its TLS session) goes on carrying the parent's commands, and its strand belongs to the
  // parent's runtime; the child leaves it untouched, leaked.
  std::shared_ptr<Connection> connection() const;

  mutable std::mutex mu_;
  mutable std::shared_ptr<Connection> conn_;  // guarded by mu_
  mutable uint64_t generation_;               // guarded by mu_: the process conn_ belongs to
};

}  // namespace bw::redis
