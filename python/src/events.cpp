// EventType, Event and EventBus (the receivers it hands out are in event_receiver.cpp).
//
// Nothing here holds Python objects. Publishing takes the channel's mutex only for copies of
// core values, so it runs with the GIL held.
#include <fmt/format.h>

#include <memory>
#include <vector>

#include "event_receiver.h"
#include "events/bus.h"
#include "kit/def.h"
#include "kit/registry.h"
#include "kit/sequence.h"

namespace bw::py {
namespace {

using events::Event;
using events::EventBus;
using events::EventType;

// ---- EventType ----

PyObject* make_type_type() {
  // Eleven enum values, one per event kind. str() gives type_text, while repr() gives
  // type_debug_name, so the two can print differently.
  return Define<EventType>("EventType", "Event type enumeration.")
      .value<EventType::kAgentStart>("agent_start()\n--\n\n")
      .value<EventType::kAgentEnd>("agent_end()\n--\n\n")
      .value<EventType::kAgentStep>("agent_step()\n--\n\n")
      .value<EventType::kAgentError>("agent_error()\n--\n\n")
      .value<EventType::kToolCall>("tool_call()\n--\n\n")
      .value<EventType::kToolResult>("tool_result()\n--\n\n")
      .value<EventType::kToolError>("tool_error()\n--\n\n")
      .value<EventType::kLlmRequest>("llm_request()\n--\n\n")
      .value<EventType::kLlmResponse>("llm_response()\n--\n\n")
      .value<EventType::kLlmError>("llm_error()\n--\n\n")
      .value<EventType::kCustom>("custom()\n--\n\n")
      .str<[](EventType t) { return events::type_text(t); }>()
      .repr<[](EventType t) { return events::type_debug_name(t); }>()
      .make();
}

// ---- Event ----

PyObject* event_data(const Event& e) {
  // Turns each alternative of the event's data into Python: none() for monostate, str for a
  // string, json_to_py for a Json, and a dict for a map of Json values.
  struct Visit {
    PyObject* operator()(std::monostate) const { return none(); }
    PyObject* operator()(const std::string& s) const { return to_py(s); }
    PyObject* operator()(const Json& j) const { return json_to_py(j); }
    PyObject* operator()(const std::map<std::string, Json>& m) const {
      // The dict is filled in std::map key order, so its keys come out sorted.
      Ref dict = Ref::steal(PyDict_New());
      if (!dict) return nullptr;
      for (const auto& [k, v] : m) {
        Ref key = str(k);
        // A failure on any entry returns nullptr, and the Ref drops the partly filled dict.
        if (!key || !put(dict.get(), key.get(), json_to_py(v))) return nullptr;
      }
      return dict.release();
    }
  };
  // std::visit calls the operator that matches the alternative held in e.data.
  return std::visit(Visit{}, e.data);
}

// data=None or an omitted data builds the event with Event::make and no payload; any Json value
// goes through with_data.
Event make_event(EventType type, std::optional<Json> data) {
  if (!data) return Event::make(type);
  return Event::with_data(type, std::move(*data));
}

// The static-style constructors forward their strings and Json straight to the matching Event
// factories. event_type, data, timestamp and correlation_id are read-only properties.
PyObject* make_event_type() {
  return Define<Event>("Event",
                       "Event(event_type, data=None)\n--\n\nAn event in the SDK event system.")
      .init<&make_event>()
      .method<[](std::string tool, std::string args) {
        return Event::tool_call(std::move(tool), std::move(args));
      }>("tool_call(tool_name, arguments)\n--\n\nCreate a tool call event.")
      .method<[](std::string tool, Json result) {
        return Event::tool_result(std::move(tool), std::move(result));
      }>("tool_result(tool_name, result)\n--\n\nCreate a tool result event.")
      .method<[](std::string tool, std::string error) {
        return Event::tool_error(std::move(tool), std::move(error));
      }>("tool_error(tool_name, error_msg)\n--\n\nCreate a tool error event.")
      .method<[](std::string id) { return Event::agent_start(std::move(id)); }>(
          "agent_start(agent_id)\n--\n\nCreate an agent start event.")
      .method<[](std::string id, Json result) {
        return Event::agent_end(std::move(id), std::move(result));
      }>("agent_end(agent_id, result)\n--\n\nCreate an agent end event.")
      .method<[](std::string name, Json data) {
        return Event::custom(std::move(name), std::move(data));
      }>("custom(name, data)\n--\n\nCreate a custom event.")
      .prop<&Event::event_type>("event_type", "Get the event type.")
      .prop<&event_data>("data", "Get the event data.")
      .prop<&Event::timestamp>("timestamp", "Get the event timestamp (milliseconds since epoch).")
      .prop<&Event::correlation_id>("correlation_id", "Get the correlation ID if set.")
      .repr<[](const Event& e) {
        // Shows the type's text form (type_text) and the raw timestamp in milliseconds; data and
        // correlation_id are left out.
        return fmt::format("Event(type={}, timestamp={})", events::type_text(e.event_type),
                           e.timestamp);
      }>()
      .make();
}

// ---- EventBus ----

std::expected<EventBus, InvalidValue> with_capacity(size_t capacity) {
  // Capacity 0 is refused before the core is reached. with_capacity(0) returns the InvalidValue,
  // and with_capacity(1) builds a bus.
  if (capacity == 0) return std::unexpected(InvalidValue{"capacity must be at least 1"});
  return EventBus::with_capacity(capacity);
}

// Every item is checked before anything is published.
void publish_batch(EventBus& bus, Seq<Event> events) { bus.publish_batch(std::move(events.items)); }

// Builds the receiver class first; if that fails, nullptr is returned before EventBus is defined.
PyObject* make_bus_type() {
  // The receivers' class exists once the bus does; the module does not list it.
  Ref receiver_type = Ref::steal(make_event_receiver_type());
  if (!receiver_type) return nullptr;
  // The subscribe methods wrap the core receiver's shared_ptr in an EventReceiverHandle, so the
  // receiver lives as long as any handle or pending awaitable holds it.
  return Define<EventBus>("EventBus",
                          "EventBus()\n--\n\n"
                          "An event bus for publishing and subscribing to events.\n\n"
                          "Example:\n"
                          "    bus = EventBus()\n"
                          "    receiver = bus.subscribe_all()\n"
                          "    bus.publish(Event.agent_start(\"agent-1\"))\n"
                          "    event = receiver.try_recv()       # or: await receiver.recv()")
      .init<[] { return EventBus(); }>()
      .method<&with_capacity>(
          "with_capacity(capacity)\n--\n\nCreate an event bus with custom capacity.")
      .method<[](EventBus& b, const Event& e) { b.publish(e); }>(
          "publish($self, event)\n--\n\nPublish an event to all subscribers.")
      .method<&publish_batch>("publish_batch($self, events)\n--\n\nPublish multiple events.")
      .method<[](EventBus& b) { return EventReceiverHandle{b.subscribe_all()}; }>(
          "subscribe_all($self)\n--\n\nSubscribe to every event published from now on.")
      .method<[](EventBus& b, const EventType& t) { return EventReceiverHandle{b.subscribe(t)}; }>(
          "subscribe($self, event_type)\n--\n\n"
          "Subscribe to the events of one type published from now on.")
      .method<[](const EventBus& b) { return b.subscriber_count(); }>(
          "subscriber_count($self)\n--\n\nGet the number of subscribers.")
      .make();
}

// Registers EventType, Event and EventBus. EventReceiver is made inside make_bus_type and is not
// registered here.
Registrar reg_type("EventType", make_type_type);
Registrar reg_event("Event", make_event_type);
Registrar reg_bus("EventBus", make_bus_type);

}  // namespace
}  // namespace bw::py
