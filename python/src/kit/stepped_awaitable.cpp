/*
 * finish_awaiting ends a step by setting StopIteration carrying the value. suspend_on flags the
 * future as blocking and returns a new reference to it, as an asyncio task expects of a yielded
 * future.
 */
#include "kit/stepped_awaitable.h"

#include "kit/names.h"
#include "kit/ref.h"

namespace bw::py {

PyObject* finish_awaiting(PyObject* value) {
  if (!value) return nullptr;
  Ref v = Ref::steal(value);
  Ref stop = Ref::steal(PyObject_CallOneArg(PyExc_StopIteration, v.get()));
  if (stop) PyErr_SetObject(PyExc_StopIteration, stop.get());
  return nullptr;
}

PyObject* suspend_on(PyObject* future) {
  if (PyObject_SetAttr(future, names()._asyncio_future_blocking, Py_True) < 0) return nullptr;
  return Py_NewRef(future);
}

}  // namespace bw::py
