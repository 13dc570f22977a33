// Running core work from Python: awaitables on the caller's event loop, and blocking waits.
//
// Work is a coroutine on the background runtime that ends with a `Deliver`: a closure that
// builds the Python result (a new reference, or nullptr with an exception set) and is called
// with the GIL held. The work itself never touches Python objects.
#pragma once

#include <functional>
#include <optional>
#include <utility>

#include "kit/loop_channel.h"
#include "kit/ref.h"
#include "runtime/interrupt.h"
#include "runtime/runtime.h"

namespace bw::py {

using Deliver = std::move_only_function<PyObject*()>;

// Returns a future of the running loop (new reference) that the work resolves; without a
// running loop, returns nullptr with asyncio's RuntimeError set and starts nothing.
// Cancelling the future cancels the work; nothing is delivered afterwards.
PyObject* spawn_awaitable(rt::Task<Deliver> work);
// The same for a future of the running loop `loop` made by the caller, resolved in `context`;
// false with an exception set when the work could not be started.
bool spawn_into(PyObject* loop, PyObject* future, PyObject* context, rt::Task<Deliver> work);

// Loop thread, GIL held: sets `value` as the future's result (its exception when `is_exc`) in
// the caller's copied `context`, as callbacks the future runs expect. Failures are dropped:
// the future may have been cancelled meanwhile.
void settle_future(PyObject* future, PyObject* context, PyObject* value, bool is_exc);

// Runs the work on the background runtime and waits for it with the GIL released, checking
// for signals every 100 ms; a signal handler that raises (Ctrl-C) cancels the work, waits for
// it to stop and propagates (KeyboardInterrupt).
//
// Any thread may wait except the runtime's own I/O workers: there it raises RuntimeError at
// once and starts nothing. A blocking-pool thread (a tool or a hook) may wait: it does not
// count against the pool's bound meanwhile.
PyObject* block_on(rt::Task<Deliver> work);

// A wait on the calling thread with the GIL released (see block_here in kit/await.h). The
// interrupt takes the GIL back for a moment to run signal handlers; one that raises (Ctrl-C)
// stops the call, and the exception stays set for the caller to return.
class CallingThreadWait {
 public:
  // Releases the GIL; on a runtime I/O worker, nothing, with RuntimeError set (as block_on
  // refuses there).
  static std::optional<CallingThreadWait> begin();
  CallingThreadWait(CallingThreadWait&& other) noexcept
      : state_(std::exchange(other.state_, nullptr)), raised_(other.raised_) {}
  CallingThreadWait(const CallingThreadWait&) = delete;
  // Takes the GIL back (not in a destructor: see without_gil in kit/gil.h).
  void end();
  rt::Interrupt interrupt() { return rt::Interrupt{&CallingThreadWait::check, this}; }
  bool raised() const { return raised_; }

 private:
  explicit CallingThreadWait(PyThreadState* state) : state_(state) {}
  static bool check(void* self);
  PyThreadState* state_;
  bool raised_ = false;
};

// Deliver helpers.
inline Deliver deliver_none() {
  return [] { return none(); };
}

}  // namespace bw::py
