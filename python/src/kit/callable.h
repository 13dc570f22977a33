// A Python callable that owns a C++ value: what a loop callback, a done-callback or a reader
// needs when the kit hands C++ state to asyncio.
//
//   Ref fn = bind_callable<"_brasswick_drain", &drain>(channel);   // drain(Channel&)
//   Ref cb = bind_callable<"_brasswick_on_done", &on_done>(token);  // on_done(Token&, arg)
//
// `Fn` takes the value by reference and, for a callable of one argument, that argument
// (borrowed); it returns a new reference or nullptr with an exception set, and a stray C++
// exception becomes the panic exception. The value lives until the callable is freed, with
// the GIL held. Name is the callable's __name__, seen in asyncio's debug output.
#pragma once

#include <algorithm>
#include <cstddef>
#include <type_traits>
#include <utility>

#include "kit/errors.h"
#include "kit/ref.h"
#include "runtime/per_process.h"

namespace bw::py {

// A string literal as a template argument.
template <size_t N>
struct Literal {
  constexpr Literal(const char (&s)[N]) { std::copy_n(s, N, text); }
  char text[N];
};

namespace detail {

// Every bound value sits in a capsule of this name; the method table entry, one per (Name,
// Fn, T), is what ties a capsule to the type of its value.
inline constexpr const char* kBoundCapsule = "brasswick.bound";

template <class T>
void free_bound(PyObject* capsule) {
  delete static_cast<T*>(PyCapsule_GetPointer(capsule, kBoundCapsule));
}

template <auto Fn, class T>
PyObject* call_bound(PyObject* capsule, PyObject* arg) {
  auto* value = static_cast<T*>(PyCapsule_GetPointer(capsule, kBoundCapsule));
  if (!value) return nullptr;
  return guard([&]() -> PyObject* {
    if constexpr (std::is_invocable_v<decltype(Fn), T&>) {
      (void)arg;
      return Fn(*value);
    } else {
      return Fn(*value, arg);
    }
  });
}

template <Literal Name, auto Fn, class T>
struct Bound {
  static inline PyMethodDef def = {Name.text, call_bound<Fn, T>,
                                   std::is_invocable_v<decltype(Fn), T&> ? METH_NOARGS : METH_O,
                                   nullptr};
};

}  // namespace detail

// New reference, or nullptr with an exception set (the value is then dropped).
template <Literal Name, auto Fn, class T>
Ref bind_callable(T value) {
  auto* owned = new T(std::move(value));
  Ref capsule = Ref::steal(PyCapsule_New(owned, detail::kBoundCapsule, detail::free_bound<T>));
  if (!capsule) {
    delete owned;
    return nullptr;
  }
  PyMethodDef* def = &detail::Bound<Name, Fn, T>::def;
  return Ref::steal(PyCFunction_New(def, capsule.get()));
}

// The value inside `o` (borrowed) when `o` was made by the same bind_callable, else nullptr.
template <Literal Name, auto Fn, class T>
T* bound_value(PyObject* o) {
  if (!PyCFunction_Check(o)) return nullptr;
  auto* f = reinterpret_cast<PyCFunctionObject*>(o);
  const PyMethodDef* def = &detail::Bound<Name, Fn, T>::def;
  if (f->m_ml != def) return nullptr;
  return static_cast<T*>(PyCapsule_GetPointer(f->m_self, detail::kBoundCapsule));
}

// The value of the callable bound with bind_callable<Name, Fn> that `owner` keeps as its
// attribute `attr` (a loop's reader), when this process made it: `generation_of(value)` is the
// process's generation. Otherwise nullptr, no error set. One made before a fork() is kept
// alive, never destroyed: what it holds (descriptors, threads' state) is the parent's.
template <Literal Name, auto Fn, class T, class Generation>
T* attached_value(PyObject* owner, PyObject* attr, Generation generation_of) {
  Ref held = Ref::steal(PyObject_GetAttr(owner, attr));
  if (!held) {
    PyErr_Clear();
    return nullptr;
  }
  T* value = bound_value<Name, Fn, T>(held.get());
  if (!value) return nullptr;
  if (generation_of(*value) == rt::process_generation()) return value;
  Py_INCREF(held.get());
  return nullptr;
}

}  // namespace bw::py
