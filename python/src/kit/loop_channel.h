// The one way work finished on the background runtime reaches an asyncio event loop.
// Awaitables (bridge.cpp), completion streams (stream_state.cpp) and event receivers
// (event_receiver.cpp) all post a task to their loop's channel; the task runs on the loop's
// thread with the GIL held and resolves a future there. docs/architecture.md draws the path.
//
// A loop that can carry one gets an eventfd that it watches with add_reader: a post queues the
// task without the GIL and writes the eventfd when the queue was empty, and the loop runs the
// whole queue in one callback, so thousands of completions cost the loop one wake-up and no
// worker ever waits for the GIL. A loop that cannot (a loop type without instance attributes
// or without add_reader) gets a channel that takes the GIL on a thread that may wait for it
// (never an I/O worker) and hands the task to loop.call_soon_threadsafe.
#pragma once

#include <functional>
#include <memory>

#include "kit/ref.h"

namespace bw::py {

// asyncio.get_running_loop(): a new reference, or nullptr with asyncio's RuntimeError set.
// asyncio is imported on first use, not at module import.
Ref running_loop();

struct LoopChannel;
using LoopTask = std::move_only_function<void()>;

// GIL held. The channel of `loop`, created on first use and kept for the loop object's
// lifetime; nullptr with an exception set only when it cannot be made (memory).
std::shared_ptr<LoopChannel> loop_channel(PyObject* loop);

// Any thread, with or without the GIL: `task` runs on the channel's loop with the GIL held,
// after the tasks posted before it. A task that fails is reported as unraisable; the others
// still run. False when the loop object is gone: `task` is then destroyed on the calling
// thread, so it may hold Python objects only through SharedRef. A loop that is closed but
// alive never runs the task; it is dropped with the loop.
bool post_to_loop(LoopChannel& channel, LoopTask task);

// The channel's loop watches file descriptors (add_reader) and is the one it was made for in
// this process.
bool watches_fds(const LoopChannel& channel);

}  // namespace bw::py
