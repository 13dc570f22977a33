// The receivers that EventBus.subscribe_all / subscribe hand out (a class the module does not
// list), used by the bus's binding (events.cpp).
#pragma once

#include <memory>

#include "events/bus.h"
#include "kit/ref.h"

namespace bw::py {

struct EventReceiverHandle {
  std::shared_ptr<events::EventReceiver> rx;
};

// Creates the receiver class (and the class of its awaitables); a new reference to it.
PyObject* make_event_receiver_type();

}  // namespace bw::py
