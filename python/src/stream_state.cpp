#include "stream_state.h"

#include <algorithm>

#include "client.h"
#include "kit/callable.h"
#include "kit/errors.h"
#include "kit/gil.h"
#include "kit/names.h"
#include "kit/values.h"

namespace bw::py {

template <>
struct Out<StreamChoice> {
  static PyObject* convert(const StreamChoice& ch) {
    const Names& n = names();
    const ChoiceDelta& delta = ch.delta;
    Ref dd = Ref::steal(PyDict_New());
    if (!dd || !put(dd.get(), n.role, to_py(delta.role)) ||
        !put(dd.get(), n.content, to_py(delta.content)) ||
        (delta.tool_calls && !put(dd.get(), n.tool_calls, to_py(*delta.tool_calls))) ||
        (delta.refusal && !put_named(dd.get(), "refusal", to_py(*delta.refusal)))) {
      return nullptr;
    }
    Ref d = Ref::steal(PyDict_New());
    if (!d || !put(d.get(), n.index, to_py(ch.index)) || !put(d.get(), n.delta, dd.release()) ||
        !put(d.get(), n.finish_reason, to_py(ch.finish_reason)) ||
        (ch.logprobs && !put_named(d.get(), "logprobs", to_py(*ch.logprobs)))) {
      return nullptr;
    }
    return d.release();
  }
};

std::shared_ptr<StreamState> StreamState::create(std::shared_ptr<streaming::ChunkStream> stream) {
  auto state = std::shared_ptr<StreamState>(new StreamState());
  std::weak_ptr<StreamState> weak = state;
  auto waker = std::make_shared<Waker>();
  state->waker_ = waker;
  state->feed_ = streaming::ChunkFeed::start(std::move(stream),
                                             [weak, waker] { on_ready(weak, *waker); });
  return state;
}

StreamState::~StreamState() { feed_->close(); }

void StreamState::on_ready(const std::weak_ptr<StreamState>& weak, Waker& waker) {
  // Called on an I/O worker when a chunk arrives, where waiting for the GIL would hold up
  // every other transfer. A pool thread taking the GIL for each wake-up is no answer either:
  // under load those hand-overs pile up and starve the loop itself, and while every pool
  // thread is busy in a callback the wake-up waits for one of them to finish. The loop's
  // channel needs neither (kit/loop_channel.h). Only when there is no channel to post to
  // (nobody has waited yet) or its loop object is gone does a pool thread look for the loop
  // of the first waiter.
  std::shared_ptr<LoopChannel> channel;
  PyObject* loop;
  {
    std::lock_guard lock(waker.mu);
    channel = waker.channel;
    loop = waker.loop;
  }
  if (channel && post_to_loop(*channel, [weak, loop] { wake(weak, loop); })) return;
  call_with_gil([weak] { wake(weak, nullptr); });
}

void StreamState::wake(const std::weak_ptr<StreamState>& weak, PyObject* loop) {
  auto self = weak.lock();
  if (!self || self->handoff_ || self->waiters_.empty()) return;
  PyObject* front = self->waiters_.front()->loop.get();
  if (front == loop) {
    self->drain(loop);
  } else {
    self->schedule_drain(front);
  }
}

void StreamState::watch_loop(PyObject* loop) {
  {
    std::lock_guard lock(waker_->mu);
    if (waker_->loop == loop) return;
  }
  std::shared_ptr<LoopChannel> channel = loop_channel(loop);  // calls into Python: no lock held
  std::lock_guard lock(waker_->mu);
  waker_->channel = std::move(channel);
  waker_->loop = loop;
}

StreamState::Pop StreamState::take_now(streaming::ChunkResult* item) {
  if (handoff_ || !waiters_.empty()) return Pop::kEmpty;
  return feed_->try_pop(item);
}

std::shared_ptr<Ticket> StreamState::wait(PyObject* loop) {
  if (!make_drain_fn()) return nullptr;
  Ref future = Ref::steal(PyObject_CallMethodNoArgs(loop, names().create_future));
  if (!future) return nullptr;
  auto ticket = std::make_shared<Ticket>();
  ticket->future = SharedRef(std::move(future));
  ticket->loop = SharedRef(Ref::borrow(loop));
  watch_loop(loop);
  waiters_.push_back(ticket);
  if (feed_->demand() && !handoff_) schedule_drain(loop);
  return ticket;
}

int StreamState::visit(visitproc visit, void* arg) const {
  for (const auto& t : waiters_) {
    if (int rc = t->visit(visit, arg)) return rc;
  }
  return 0;
}

void StreamState::handed_over() {
  handoff_ = false;
  serve_next();
}

void StreamState::abandon(const std::shared_ptr<Ticket>& ticket) {
  if (ticket->served) {
    ticket->served = false;
    if (ticket->pop == Pop::kItem) feed_->unpop(std::move(ticket->item));
    handoff_ = false;
  } else {
    remove(ticket);
  }
  serve_next();
}

void StreamState::serve_next() {
  if (!handoff_ && !waiters_.empty()) schedule_drain(waiters_.front()->loop.get());
}

void StreamState::remove(const std::shared_ptr<Ticket>& ticket) {
  auto it = std::find(waiters_.begin(), waiters_.end(), ticket);
  if (it != waiters_.end()) waiters_.erase(it);
}

bool StreamState::make_drain_fn() {
  if (drain_fn_) return true;
  drain_fn_ = bind_callable<"_stream_drain", &drain_cb>(weak_from_this());
  return static_cast<bool>(drain_fn_);
}

void StreamState::schedule_drain(PyObject* loop) {
  if (std::find(draining_.begin(), draining_.end(), loop) != draining_.end()) return;
  // Marked before the call: the call runs Python code, which lets other threads take the
  // GIL, and the loop may run the drain (which clears the mark) before the call returns.
  draining_.push_back(loop);
  Ref keep = Ref::borrow(loop);  // the waiter that lent it may go during the call
  Ref r = Ref::steal(call_method(loop, names().call_soon_threadsafe, drain_fn_.get(), loop));
  if (r) return;
  // A closed loop refuses callbacks: nobody is left to await its futures.
  PyErr_Clear();
  std::erase(draining_, loop);
  std::erase_if(waiters_, [loop](const auto& t) { return t->loop.get() == loop; });
  serve_next();
}

PyObject* StreamState::drain_cb(std::weak_ptr<StreamState>& weak, PyObject* loop) {
  if (auto self = weak.lock()) self->drain(loop);
  return none();
}

void StreamState::drain(PyObject* loop) {
  std::erase(draining_, loop);
  const Names& n = names();
  while (!handoff_ && !waiters_.empty()) {
    std::shared_ptr<Ticket> t = waiters_.front();
    if (t->loop.get() != loop) {
      schedule_drain(t->loop.get());
      return;
    }
    Ref done = Ref::steal(PyObject_CallMethodNoArgs(t->future.get(), n.done));
    if (!done || done.get() == Py_True) {  // cancelled: its awaitable will not ask again
      PyErr_Clear();
      remove(t);
      continue;
    }
    Pop pop = feed_->try_pop(&t->item);
    if (pop == Pop::kEmpty) {
      if (feed_->demand()) continue;
      return;  // on_ready follows
    }
    remove(t);
    t->pop = pop;
    t->served = true;
    handoff_ = true;
    Ref r = Ref::steal(PyObject_CallMethodOneArg(t->future.get(), n.set_result, Py_None));
    if (!r) {
      PyErr_Clear();
      abandon(t);
    }
  }
}

PyObject* StreamState::to_python(Pop pop, const streaming::ChunkResult& item) {
  if (pop == Pop::kEnd) {
    Ref text = str("Stream exhausted");
    Ref e = text ? Ref::steal(PyObject_CallOneArg(PyExc_StopAsyncIteration, text.get())) : nullptr;
    if (e) PyErr_SetObject(PyExc_StopAsyncIteration, e.get());
    return nullptr;
  }
  if (!item) return raise_error(item.error());
  return chunk_to_dict(*item);
}

PyObject* StreamState::StrCache::get(const std::string& s) {
  if (!obj_ || s != text_) {
    Ref fresh = str(s);
    if (!fresh) return nullptr;
    obj_ = std::move(fresh);
    text_ = s;
  }
  return Ref(obj_).release();
}

PyObject* StreamState::chunk_to_dict(const ChatCompletionChunk& c) {
  const Names& n = names();
  Ref d = Ref::steal(PyDict_New());
  if (!d || !put(d.get(), n.id, id_.get(c.id)) || !put(d.get(), n.object, object_.get(c.object)) ||
      !put(d.get(), n.created, to_py(c.created)) ||
      !put(d.get(), n.model, model_.get(c.model)) || !put(d.get(), n.choices, to_py(c.choices)) ||
      (c.usage && !put(d.get(), n.usage, to_py(*c.usage))) ||
      (c.system_fingerprint &&
       !put_named(d.get(), "system_fingerprint", to_py(*c.system_fingerprint)))) {
    return nullptr;
  }
  return d.release();
}

}  // namespace bw::py
