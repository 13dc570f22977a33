/*
 * Keeps a one-shot reply slot per request id: the sender inserts one before sending and waits in
 * await_reply, the reader delivers into it by id, and close() fails every waiter once the reader
 * stops.
 */
#include "mcp/pending.h"

#include <vector>

namespace bw::mcp {

PendingMap::Slot PendingMap::insert(int64_t id) {
  auto slot = OneShot<Reply>::create();
  std::lock_guard lock(mu_);
  if (closed_) return nullptr;
  // An id already present gets the new slot in its place.
  slots_[id] = slot;
  return slot;
}

void PendingMap::remove(int64_t id) {
  std::lock_guard lock(mu_);
  slots_.erase(id);
}

void PendingMap::deliver(int64_t id, Reply reply) {
  Slot slot;
  {
    std::lock_guard lock(mu_);
    auto it = slots_.find(id);
    if (it == slots_.end()) return;
    slot = std::move(it->second);
    slots_.erase(it);
  }
  // Set after mu_ is released, so the waiter is woken without the map's lock held.
  slot->set(std::move(reply));
}

void PendingMap::route(JsonRpcResponse response) {
  int64_t key = response.key;
  deliver(key, reply_of(std::move(response)));
}

void PendingMap::close() {
  std::unordered_map<int64_t, Slot> slots;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    slots.swap(slots_);
  }
  for (auto& [id, slot] : slots) slot->close();
}

bool PendingMap::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

rt::Task<Reply> PendingMap::await_reply(std::shared_ptr<PendingMap> self, int64_t id, Slot slot,
                                        std::chrono::milliseconds timeout) {
  struct RemoveOnExit {
    PendingMap* map;
    int64_t id;
    // Runs on every exit, including the exception of a cancelled wait; after a delivery it finds
    // nothing to erase, and self keeps the map alive for this raw pointer.
    ~RemoveOnExit() { map->remove(id); }
  } cleanup{self.get(), id};
  auto out = co_await slot->wait(timeout);
  switch (out.kind) {
    case OneShot<Reply>::Kind::kValue: co_return std::move(*out.value);
    case OneShot<Reply>::Kind::kClosed: co_return std::unexpected(McpError::server_disconnected());
    case OneShot<Reply>::Kind::kTimeout: break;
  }
  co_return std::unexpected(McpError::timeout());
}

}  // namespace bw::mcp
