// Running core work from Python: awaitables on the caller's event loop, and blocking waits.
//
// Work is a coroutine on the background runtime that ends with a `Deliver`: a closure that
// builds the Python result (a new reference, or nullptr with an exception set) and is called
// with the GIL held. The work itself never touches Python objects.
#pragma once

#include <functional>

#include "kit/ref.h"
#include "runtime/runtime.h"

namespace bw::py {

using Deliver = std::move_only_function<PyObject*()>;

// Returns a future of the running loop (new reference) that the work resolves; without a
// running loop, returns nullptr with asyncio's RuntimeError set and starts nothing.
// Cancelling the future cancels the work; nothing is delivered afterwards.
PyObject* spawn_awaitable(rt::Task<Deliver> work);

// Runs the work on the background runtime and waits for it with the GIL released, checking
// for signals every 100 ms; a signal handler that raises (Ctrl-C) cancels the work, waits for
// it to stop and propagates (KeyboardInterrupt).
//
// Any thread may wait except the runtime's own I/O workers: there it raises RuntimeError at
// once and starts nothing. A blocking-pool thread (a tool or a hook) may wait: it does not
// count against the pool's bound meanwhile.
PyObject* block_on(rt::Task<Deliver> work);

// The wake-up channel of a loop: completed work is queued on it without the GIL and the loop
// takes the whole queue in one callback.
struct LoopChannel;
// GIL held. The channel of `loop`, created on first use and kept for the loop's lifetime;
// nullptr (no error set) when the loop cannot carry one.
std::shared_ptr<LoopChannel> loop_channel(PyObject* loop);
// Any thread, without the GIL: `task` runs on the channel's loop with the GIL held, in the
// order queued. False when the loop is gone: `task` is then destroyed on the calling thread,
// so it may hold Python objects only through SharedRef.
bool post_to_loop(LoopChannel& channel, std::move_only_function<void()> task);

// Deliver helpers.
inline Deliver deliver_none() {
  return [] { return none(); };
}

}  // namespace bw::py
