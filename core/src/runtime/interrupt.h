// How a call that waits on the calling thread learns that its caller wants it to stop.
#pragma once

namespace bw::rt {

// Asked every 100 ms (at most) while a call on the calling thread waits, and at once when a
// signal interrupts the wait: true abandons the call. A plain function and its context rather
// than a std::function: it is made for every blocking call.
struct Interrupt {
  bool (*check)(void* context) = nullptr;
  void* context = nullptr;
  bool operator()() const { return check != nullptr && check(context); }
};

}  // namespace bw::rt
