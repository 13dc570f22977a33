// Owning references to Python objects. Business code never calls Py_DECREF by hand.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <string_view>
#include <utility>

namespace bw::py {

namespace detail {
// Set when interpreter exit begins (gil.cpp), before CPython starts ending daemon threads.
extern std::atomic<bool> g_interpreter_exiting;

// Drops a reference held by a C++ local. A thread that CPython ends at interpreter exit
// unwinds its stack without the GIL (see guard in errors.h): the references its frames hold
// are leaked rather than released in a race with finalization.
inline void drop_ref(PyObject* o) {
  if (g_interpreter_exiting.load(std::memory_order_relaxed) && !_PyThreadState_UncheckedGet()) {
    return;
  }
  Py_DECREF(o);
}
}  // namespace detail

class Ref {
 public:
  Ref() = default;
  Ref(std::nullptr_t) {}
  // Takes over a new reference (may be null, e.g. after a failed API call).
  static Ref steal(PyObject* o) { return Ref(o); }
  // Adds a reference to a borrowed object.
  static Ref borrow(PyObject* o) {
    Py_XINCREF(o);
    return Ref(o);
  }
  Ref(const Ref& o) : p_(o.p_) { Py_XINCREF(p_); }
  Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Ref& operator=(Ref o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~Ref() {
    if (p_) detail::drop_ref(p_);
  }

  PyObject* get() const { return p_; }
  // Gives up ownership: the caller now holds the reference.
  PyObject* release() { return std::exchange(p_, nullptr); }
  explicit operator bool() const { return p_ != nullptr; }
  void reset() { Py_CLEAR(p_); }

 private:
  explicit Ref(PyObject* o) : p_(o) {}
  PyObject* p_ = nullptr;
};

// A reference that may be dropped on any thread. With the GIL held the decref happens at once;
// elsewhere (runtime threads) the thread never waits for the GIL: the reference is queued and
// released by the main thread at its next pending-call check (at interpreter exit it may be
// leaked instead). Construct it only with the GIL held.
class SharedRef {
 public:
  SharedRef() = default;
  explicit SharedRef(Ref r) : p_(r.release()) {}
  SharedRef(const SharedRef&) = delete;
  SharedRef& operator=(const SharedRef&) = delete;
  SharedRef(SharedRef&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  SharedRef& operator=(SharedRef&& o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~SharedRef();
  PyObject* get() const { return p_; }

 private:
  PyObject* p_ = nullptr;
};

// New reference to a Python str from UTF-8 bytes.
inline Ref str(std::string_view s) {
  return Ref::steal(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
}

// Returns None as a new reference (for `return py::none();` in method bodies).
inline PyObject* none() { Py_RETURN_NONE; }
inline PyObject* boolean(bool b) {
  if (b) Py_RETURN_TRUE;
  Py_RETURN_FALSE;
}

// self.name(a, b), as PyObject_CallMethodOneArg is for one argument: a new reference, or
// nullptr with the exception set.
inline PyObject* call_method(PyObject* self, PyObject* name, PyObject* a, PyObject* b) {
  PyObject* args[] = {self, a, b};
  return PyObject_VectorcallMethod(name, args, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
}

}  // namespace bw::py
