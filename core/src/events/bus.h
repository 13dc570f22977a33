// An in-process event bus: each published event goes to every all-events receiver and to the
// receivers of its type.
//
// Thread safety: every member may be called from any thread. Copies of a bus share its
// channels; when the last copy goes, the channels close and waiting receivers wake.
#pragma once

#include <array>
#include <memory>
#include <shared_mutex>
#include <vector>

#include "events/broadcast.h"
#include "events/types.h"

namespace bw::events {

using EventChannel = Broadcast<Event>;
using EventReceiver = EventChannel::Receiver;

class EventBus {
 public:
  static constexpr size_t kDefaultCapacity = 256;

  EventBus() : EventBus(kDefaultCapacity) {}
  // `capacity` (at least 1) is the number of events a receiver may fall behind before it
  // loses the oldest.
  static EventBus with_capacity(size_t capacity) { return EventBus(capacity); }

  // Events nobody receives are dropped; publishing never fails.
  void publish(Event event);
  void publish_batch(std::vector<Event> events);

  // A receiver of every event published from now on.
  std::shared_ptr<EventReceiver> subscribe_all();
  // A receiver of the events of one type published from now on.
  std::shared_ptr<EventReceiver> subscribe(EventType type);

  // Live all-events receivers.
  size_t subscriber_count() const { return state_->all->receiver_count(); }
  size_t capacity() const { return state_->capacity; }

 private:
  explicit EventBus(size_t capacity);

  struct State {
    explicit State(size_t capacity);
    ~State();

    size_t capacity;
    std::shared_ptr<EventChannel> all;
    std::shared_mutex types_mu;
    // Created on first subscription to a type.
    std::array<std::shared_ptr<EventChannel>, kEventTypeCount> types;  // guarded by types_mu
  };

  std::shared_ptr<State> state_;
};

}  // namespace bw::events
