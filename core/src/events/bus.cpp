#include "events/bus.h"

#include <mutex>

namespace bw::events {

EventBus::State::State(size_t cap) : capacity(cap), all(EventChannel::create(cap)) {}

EventBus::State::~State() {
  all->close();
  for (auto& ch : types) {
    if (ch) ch->close();
  }
}

EventBus::EventBus(size_t capacity) : state_(std::make_shared<State>(capacity)) {}

void EventBus::publish(Event event) {
  // Sent after the map's lock is released: a send wakes waiting consumers, and a wake-up may
  // wait for the interpreter lock, whose holder may be subscribing.
  std::shared_ptr<EventChannel> typed;
  {
    std::shared_lock lock(state_->types_mu);
    typed = state_->types[static_cast<size_t>(event.event_type)];
  }
  if (typed && typed->receiver_count() > 0) {
    state_->all->send(event);
    typed->send(std::move(event));
  } else {
    state_->all->send(std::move(event));
  }
}

void EventBus::publish_batch(std::vector<Event> events) {
  for (auto& e : events) publish(std::move(e));
}

std::shared_ptr<EventReceiver> EventBus::subscribe_all() { return state_->all->subscribe(); }

std::shared_ptr<EventReceiver> EventBus::subscribe(EventType type) {
  std::unique_lock lock(state_->types_mu);
  auto& ch = state_->types[static_cast<size_t>(type)];
  if (!ch) ch = EventChannel::create(state_->capacity);
  return ch->subscribe();
}

}  // namespace bw::events
