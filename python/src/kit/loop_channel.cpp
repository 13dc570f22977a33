#include "kit/loop_channel.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <mutex>
#include <vector>

#include "kit/callable.h"
#include "kit/errors.h"
#include "kit/gil.h"
#include "kit/names.h"
#include "runtime/per_process.h"

namespace bw::py {

struct LoopChannel {
  // -1 for a loop that cannot carry an eventfd: tasks go through call_soon_threadsafe.
  int fd = -1;
  // The fallback's loop (unset with an eventfd), shared with the tasks on their way to it.
  std::shared_ptr<SharedRef> loop;
  // The process that made it. A loop object carried into a child by fork() gets a channel of
  // its own there: the eventfd is shared with the parent, and the lock may be held by a
  // thread that is not in the child. The parent's channel is left alone (leaked).
  uint64_t generation = rt::process_generation();
  std::mutex mu;
  std::vector<LoopTask> queue;  // guarded by mu
  bool closed = false;          // guarded by mu

  ~LoopChannel() {
    if (fd >= 0) close(fd);
  }
};

namespace {

// GIL held: runs `task`, reporting (not raising) what it leaves set.
void run(LoopTask& task) {
  Ref r = Ref::steal(guard([&] {
    task();
    return PyErr_Occurred() ? nullptr : none();
  }));
  if (!r) PyErr_WriteUnraisable(nullptr);
}

// What the loop's attribute and its reader hold: closing the handle (when the loop object
// goes) closes the channel, and tasks still queued are dropped with the GIL held.
struct ChannelHandle {
  std::shared_ptr<LoopChannel> channel;

  explicit ChannelHandle(std::shared_ptr<LoopChannel> c) : channel(std::move(c)) {}
  ChannelHandle(ChannelHandle&&) = default;
  ~ChannelHandle() {
    if (!channel) return;
    std::vector<LoopTask> orphans;
    {
      std::lock_guard lock(channel->mu);
      channel->closed = true;
      orphans.swap(channel->queue);
    }
  }
};

// The eventfd's reader: runs the whole queue.
PyObject* drain(ChannelHandle& handle) {
  LoopChannel& ch = *handle.channel;
  if (ch.generation != rt::process_generation()) return none();  // the parent's
  uint64_t count;
  ssize_t n = read(ch.fd, &count, sizeof count);
  (void)n;
  std::vector<LoopTask> batch;
  {
    std::lock_guard lock(ch.mu);
    batch.swap(ch.queue);
  }
  for (auto& task : batch) run(task);
  batch.clear();  // drops the Python references while the GIL is held
  return none();
}

PyObject* run_posted(LoopTask& task) {
  run(task);
  return none();
}

// GIL held: the fallback's hand-over to the loop.
void call_soon(PyObject* loop, LoopTask task) {
  Ref fn = bind_callable<"_brasswick_run", &run_posted>(std::move(task));
  Ref r = fn ? Ref::steal(PyObject_CallMethodOneArg(loop, names().call_soon_threadsafe, fn.get()))
             : Ref();
  // A closed loop refuses the callback: nobody is left to receive the result.
  if (!r) PyErr_Clear();
}

// An eventfd channel for `loop`, kept as the loop's attribute (its reader), or nullptr (no
// error set) when the loop cannot carry one.
std::shared_ptr<LoopChannel> eventfd_channel(PyObject* loop) {
  const Names& n = names();
  if (auto* handle = attached_value<"_brasswick_drain", &drain, ChannelHandle>(
          loop, n._brasswick_channel,
          [](const ChannelHandle& h) { return h.channel->generation; })) {
    return handle->channel;
  }
  auto channel = std::make_shared<LoopChannel>();
  channel->fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (channel->fd < 0) return nullptr;
  Ref reader = bind_callable<"_brasswick_drain", &drain>(ChannelHandle(channel));
  if (!reader) {
    PyErr_Clear();
    return nullptr;
  }
  Ref fd = Ref::steal(PyLong_FromLong(channel->fd));
  Ref r = fd ? Ref::steal(call_method(loop, n.add_reader, fd.get(), reader.get())) : Ref();
  if (!r || PyObject_SetAttr(loop, n._brasswick_channel, reader.get()) < 0) {
    PyErr_Clear();
    if (r) Ref::steal(PyObject_CallMethodOneArg(loop, n.remove_reader, fd.get()));
    PyErr_Clear();
    return nullptr;
  }
  return channel;
}

}  // namespace

Ref running_loop() {
  static PyObject* fn = [] {
    Ref mod = Ref::steal(PyImport_ImportModule("asyncio"));
    return mod ? PyObject_GetAttrString(mod.get(), "get_running_loop") : nullptr;
  }();
  if (!fn) return nullptr;
  return Ref::steal(PyObject_CallNoArgs(fn));
}

std::shared_ptr<LoopChannel> loop_channel(PyObject* loop) {
  if (auto channel = eventfd_channel(loop)) return channel;
  auto channel = std::make_shared<LoopChannel>();
  channel->loop = std::make_shared<SharedRef>(Ref::borrow(loop));
  return channel;
}

bool post_to_loop(LoopChannel& channel, LoopTask task) {
  if (channel.fd < 0) {
    call_with_gil([loop = channel.loop, task = std::move(task)]() mutable {
      call_soon(loop->get(), std::move(task));
    });
    return true;
  }
  bool wake;
  {
    std::lock_guard lock(channel.mu);
    if (channel.closed) return false;
    wake = channel.queue.empty();
    channel.queue.push_back(std::move(task));
  }
  if (wake) {
    uint64_t one = 1;
    ssize_t n = write(channel.fd, &one, sizeof one);
    (void)n;  // a full counter still leaves the fd readable
  }
  return true;
}

bool watches_fds(const LoopChannel& channel) { return channel.fd >= 0; }

}  // namespace bw::py
