// Native awaitables that the awaiting task steps by hand, as it steps a generator-based
// coroutine: send() and next() run the awaitable's step, which either finishes (StopIteration
// carries the value) or hands the task a future of its loop to wait on; close(), throw() and
// the collector give the wait up. An awaitable whose result is usually there already finishes
// on its first step, with no future made at all.
#pragma once

#include "kit/def.h"
#include "kit/errors.h"

namespace bw::py {

// Ends the awaiting with `value` (a new reference; nullptr when an exception is set).
PyObject* finish_awaiting(PyObject* value);
// Suspends the awaiting task on `future`, an asyncio future of its loop.
PyObject* suspend_on(PyObject* future);
// The object itself: __await__, __iter__ or __aiter__ of an object that is its own iterator.
inline PyObject* return_self(Self s) { return Py_NewRef(s.obj); }

namespace detail {
template <class T, auto GiveUp>
PyObject* give_up_then_raise(T& t, PyObject* typ, PyObject* val, PyObject*) {
  GiveUp(t);
  return raise_thrown_in(typ, val);  // as generators do
}
}  // namespace detail

// The type of an awaitable held in `T`: `Step(T&)` runs on send() and next(), `GiveUp(T&)` on
// close() and throw(); `Traverse` and `Clear` as for Define::gc.
template <class T, auto Step, auto GiveUp, auto Traverse, auto Clear>
PyObject* make_stepped_awaitable_type(const char* name, const char* doc) {
  return Define<T>(name, doc)
      .template method<[](T& t, PyObject*) { return Step(t); }>(
          "send($self, value, /)\n--\n\nResume the wait.")
      .template method<&detail::give_up_then_raise<T, GiveUp>>(
          "throw($self, typ, val=None, tb=None, /)\n--\n\nAbandon the wait and raise an exception.")
      .template method<GiveUp>("close($self, /)\n--\n\nAbandon the wait.")
      .template slot<&return_self>(Py_am_await)
      .template slot<&return_self>(Py_tp_iter)
      .template slot<Step>(Py_tp_iternext)
      .template gc<Traverse, Clear>()
      .make();
}

}  // namespace bw::py
