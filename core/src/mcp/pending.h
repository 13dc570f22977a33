// Requests waiting for their responses, by id: shared by the side that sends a request and
// the task that reads responses (the stdio reader or the SSE listener).
//
// Thread safety: every member may be called from any thread; one mutex guards the map and is
// never held while a coroutine is suspended.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "mcp/one_shot.h"
#include "mcp/types.h"

namespace bw::mcp {

class PendingMap {
 public:
  using Slot = std::shared_ptr<OneShot<Reply>>;

  // A fresh slot under `id`, or nullptr once the map is closed (the reader has stopped, so no
  // reply can come).
  Slot insert(int64_t id);
  void remove(int64_t id);
  // Hands the reply to the request waiting under `id`, if any; the entry is removed.
  void deliver(int64_t id, Reply reply);
  // Routes one decoded response (see reply_of).
  void route(JsonRpcResponse response);
  // The reader has stopped: every waiting request fails with "Server disconnected" now, and
  // so does every later insert.
  void close();
  bool closed() const;

  // Waits for the slot of `id` (inserted by the caller): the reply, "Server disconnected"
  // when the slot is closed, or "Request timed out" (the entry is then removed). A cancelled
  // wait removes the entry too.
  static rt::Task<Reply> await_reply(std::shared_ptr<PendingMap> self, int64_t id, Slot slot,
                                     std::chrono::milliseconds timeout);

 private:
  mutable std::mutex mu_;
  bool closed_ = false;                     // guarded by mu_
  std::unordered_map<int64_t, Slot> slots_;  // guarded by mu_
};

}  // namespace bw::mcp
