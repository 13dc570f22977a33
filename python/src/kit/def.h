// Declaring a Python class: one statement per method, property and slot.
//
//   PyObject* make_retry_config_type() {
//     return Define<RetryConfig>("RetryConfig",
//                                "RetryConfig(max_retries=3, initial_delay_ms=500)\n--\n\n...")
//         .init<&make_retry_config>()               // parameters and defaults from the doc
//         .method<&with_jitter>("with_jitter($self, jitter)\n--\n\nReturn a copy ...")
//         .prop<&RetryConfig::max_retries>("max_retries", "Get the max retries setting.")
//         .repr<&retry_config_repr>()
//         .make();
//   }
//
// The implementing functions are plain C++: their parameter types choose the argument
// converters and their return type the result conversion (values.h); a first parameter of the
// class's value type (`const T&` or `T&`) or `Self` receives the instance. The docstring's text
// signature names the method and its parameters, gives the defaults and decides static vs.
// instance method ("$self"). A signature that does not match the implementation's arity fails
// the import with SystemError naming the method: declarations cannot drift apart silently.
#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "kit/class.h"
#include "kit/signature.h"
#include "kit/values.h"

namespace bw::py {

// First parameter of an implementation that needs the instance object itself (borrowed).
struct Self {
  PyObject* obj;
};

namespace detail {

template <class F>
struct FnTraits;
template <class R, class... A>
struct FnTraits<R (*)(A...)> {
  using Ret = R;
  using Args = std::tuple<A...>;
  static constexpr size_t kArity = sizeof...(A);
};
template <class R, class... A>
struct FnTraits<R (*)(A...) noexcept> : FnTraits<R (*)(A...)> {};

// A function pointer for a function pointer or a captureless lambda.
template <auto F>
inline constexpr auto kFnPtr = +F;

template <class T, class Fn>
constexpr bool takes_self() {
  using Tr = FnTraits<Fn>;
  if constexpr (Tr::kArity == 0) {
    return false;
  } else {
    using A0 = std::remove_cvref_t<std::tuple_element_t<0, typename Tr::Args>>;
    return std::is_same_v<A0, T> || std::is_same_v<A0, Self>;
  }
}

template <class T, class A0>
decltype(auto) self_arg(PyObject* self) {
  if constexpr (std::is_same_v<std::remove_cvref_t<A0>, Self>) {
    return Self{self};
  } else {
    return (Class<T>::get(self));
  }
}

// Hands a converted argument to the implementation: moved when the value is owned and taken
// by value, otherwise as an lvalue (an instance argument is copied, never moved from).
template <class P, class S>
decltype(auto) pass(S& stored) {
  using D = std::remove_cvref_t<P>;
  if constexpr (Arg<D>::kOwned && !std::is_reference_v<P>) {
    return std::move(Arg<D>::get(stored));
  } else {
    return (Arg<D>::get(stored));
  }
}

template <class D>
bool convert_slot(PyObject* o, const char* name, typename Arg<D>::Stored* out) {
  return Arg<D>::from(o, name, out);
}

// Calls F with `self` (when it takes one) and the converted slots, and converts the result.
template <class T, auto F, size_t Offset, size_t... I>
PyObject* invoke(PyObject* self, const Signature* sig, PyObject* const* slots,
                 std::index_sequence<I...>) {
  constexpr auto fn = kFnPtr<F>;
  using Tr = FnTraits<std::remove_const_t<decltype(fn)>>;
  using Params = typename Tr::Args;
  std::tuple<typename Arg<std::remove_cvref_t<std::tuple_element_t<I + Offset, Params>>>::Stored...>
      stored{};
  bool ok = (convert_slot<std::remove_cvref_t<std::tuple_element_t<I + Offset, Params>>>(
                 slots[I] ? slots[I] : sig->defaults[I], sig->cparams[I], &std::get<I>(stored)) &&
             ...);
  if (!ok) return nullptr;
  auto call = [&]() -> decltype(auto) {
    if constexpr (Offset == 1) {
      return fn(self_arg<T, std::tuple_element_t<0, Params>>(self),
                pass<std::tuple_element_t<I + Offset, Params>>(std::get<I>(stored))...);
    } else {
      (void)self;
      return fn(pass<std::tuple_element_t<I + Offset, Params>>(std::get<I>(stored))...);
    }
  };
  if constexpr (std::is_void_v<typename Tr::Ret>) {
    call();
    return none();
  } else {
    return to_py(call());
  }
}

// Entry points called by CPython. None is noexcept: a thread that CPython ends at interpreter
// exit unwinds through them (see guard in errors.h).
template <class T, auto F>
struct Method {
  using Fn = std::remove_const_t<decltype(kFnPtr<F>)>;
  static constexpr size_t kOffset = takes_self<T, Fn>() ? 1 : 0;
  static constexpr size_t kN = FnTraits<Fn>::kArity - kOffset;
  static inline const Signature* sig = nullptr;

  static PyObject* call(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
    return guard([&]() -> PyObject* {
      PyObject* slots[kN + 1] = {};
      if (!parse_args(*sig, args, nargs, kwnames, slots)) return nullptr;
      return invoke<T, F, kOffset>(self, sig, slots, std::make_index_sequence<kN>{});
    });
  }

  // Classes are final (no Py_TPFLAGS_BASETYPE): the instance F's value converts to is
  // always of the called type.
  static PyObject* construct(PyTypeObject*, PyObject* args, PyObject* kwargs) {
    return guard([&]() -> PyObject* {
      PyObject* slots[kN + 1] = {};
      if (!parse_tuple_args(*sig, args, kwargs, slots)) return nullptr;
      return invoke<T, F, 0>(nullptr, sig, slots, std::make_index_sequence<kN>{});
    });
  }

  // The signature is one static per (T, F): a second binding of the same function would
  // silently replace the first one's. False for that fault.
  static bool bind(const Signature* s) {
    if (sig) return false;
    sig = s;
    return true;
  }
};

template <class T, auto G>
PyObject* getter(PyObject* self, void*) {
  return guard([&]() -> PyObject* {
    if constexpr (std::is_member_object_pointer_v<decltype(G)>) {
      return to_py(Class<T>::get(self).*G);
    } else {
      return to_py(kFnPtr<G>(Class<T>::get(self)));
    }
  });
}

template <class T, auto S>
int setter(PyObject* self, PyObject* value, void* closure) {
  return guard([&]() -> int {
    if (!value) {
      PyErr_Format(PyExc_AttributeError, "can't delete attribute '%s'",
                   static_cast<const char*>(closure));
      return -1;
    }
    constexpr auto fn = kFnPtr<S>;
    using Tr = FnTraits<std::remove_const_t<decltype(fn)>>;
    using P = std::tuple_element_t<1, typename Tr::Args>;
    using D = std::remove_cvref_t<P>;
    typename Arg<D>::Stored stored{};
    if (!Arg<D>::from(value, static_cast<const char*>(closure), &stored)) return -1;
    if constexpr (std::is_void_v<typename Tr::Ret>) {
      fn(Class<T>::get(self), pass<P>(stored));
      return 0;
    } else {
      auto r = fn(Class<T>::get(self), pass<P>(stored));
      if (!r) {
        raise_error(r.error());
        return -1;
      }
      return 0;
    }
  });
}

template <class T, auto F>
PyObject* unary(PyObject* self) {
  using Fn = std::remove_const_t<decltype(kFnPtr<F>)>;
  using A0 = std::tuple_element_t<0, typename FnTraits<Fn>::Args>;
  return guard([&]() -> PyObject* { return to_py(kFnPtr<F>(self_arg<T, A0>(self))); });
}

template <class T>
PyObject* equality(PyObject* a, PyObject* b, int op) noexcept {
  if ((op != Py_EQ && op != Py_NE) || !Class<T>::check(a) || !Class<T>::check(b)) {
    Py_RETURN_NOTIMPLEMENTED;
  }
  bool equal = Class<T>::get(a) == Class<T>::get(b);
  return boolean(op == Py_EQ ? equal : !equal);
}

template <class T, auto Traverse>
int traverse(PyObject* self, visitproc visit, void* arg) noexcept {
  Py_VISIT(Py_TYPE(self));
  return Traverse(Class<T>::get(self), visit, arg);
}
template <class T, auto Clear>
int clear(PyObject* self) noexcept {
  Clear(Class<T>::get(self));
  return 0;
}

template <auto V>
decltype(V) constant() {
  return V;
}

// Process-lifetime storage for the tables a type points to.
std::deque<std::vector<PyMethodDef>>& method_tables();
std::deque<std::vector<PyGetSetDef>>& getset_tables();

}  // namespace detail

template <class T>
class Define {
 public:
  // `name` is the class name; `doc` its docstring, which starts with the constructor's text
  // signature when the class has one (see init()).
  Define(const char* name, const char* doc) : name_(std::string("brasswick.") + name), doc_(doc) {}

  // A method; static unless the text signature starts with $self.
  template <auto F>
  Define& method(const char* doc) {
    using M = detail::Method<T, F>;
    const Signature* sig = parse_signature(doc);
    if (!sig) return fail();
    if (!check(sig, M::kN, M::kOffset == 1) || !check_once<M>(sig)) return *this;
    int flags = METH_FASTCALL | METH_KEYWORDS | (sig->has_self ? 0 : METH_STATIC);
    methods_.push_back({sig->name.c_str(), fastcall(&M::call), flags, doc});
    return *this;
  }

  // An enumeration value: a static method without parameters that returns a new instance.
  template <auto V>
  Define& value(const char* doc) {
    return method<&detail::constant<V>>(doc);
  }

  // The constructor, whose parameters come from the class docstring's text signature.
  template <auto F>
  Define& init() {
    using M = detail::Method<T, F>;
    const Signature* sig = parse_signature(doc_);
    if (!sig) return fail();
    if (!check(sig, M::kN, false) || !check_once<M>(sig)) return *this;
    tp_new_ = &M::construct;
    return *this;
  }

  // A read-only property: a data member pointer or a function of `const T&`.
  template <auto G>
  Define& prop(const char* name, const char* doc) {
    getset_.push_back({name, &detail::getter<T, G>, nullptr, doc, nullptr});
    return *this;
  }
  // A settable property; the setter takes (T&, value) and returns void or std::expected.
  template <auto G, auto S>
  Define& prop(const char* name, const char* doc) {
    getset_.push_back({name, &detail::getter<T, G>, &detail::setter<T, S>, doc,
                       const_cast<char*>(name)});
    return *this;
  }

  template <auto F>
  Define& repr() {
    return slot<F>(Py_tp_repr);
  }
  template <auto F>
  Define& str() {
    return slot<F>(Py_tp_str);
  }
  // == and != by T's operator==; other comparisons are not supported.
  Define& equality() {
    return slot(Py_tp_richcompare, reinterpret_cast<void*>(&detail::equality<T>));
  }
  // Cycle collection for a value that holds Python references: `traverse(T&, visit, arg)`
  // visits exactly the references this instance owns; `clear(T&)` drops them and leaves the
  // value usable (methods on a cleared value must fail cleanly, never crash).
  template <auto Traverse, auto Clear>
  Define& gc() {
    gc_ = true;
    slot(Py_tp_traverse, reinterpret_cast<void*>(&detail::traverse<T, Traverse>));
    return slot(Py_tp_clear, reinterpret_cast<void*>(&detail::clear<T, Clear>));
  }
  // A slot taking only the instance (iter, iternext, aiter, anext, await, ...): F takes the
  // value (or Self) and its result is converted as a method's is.
  template <auto F>
  Define& slot(int id) {
    return slot(id, reinterpret_cast<void*>(&detail::unary<T, F>));
  }
  // Any other type slot.
  Define& slot(int id, void* fn) {
    slots_.push_back({id, fn});
    return *this;
  }

  // Creates the type (new reference), or nullptr with an exception set: a declaration fault
  // found above is raised here, so the import fails naming it.
  PyObject* make() {
    if (!error_.empty()) {
      PyErr_Format(PyExc_SystemError, "brasswick: %s: %s", name_.c_str(), error_.c_str());
      return nullptr;
    }
    if (PyErr_Occurred()) return nullptr;
    auto& methods = detail::method_tables().emplace_back(std::move(methods_));
    methods.push_back({nullptr, nullptr, 0, nullptr});
    auto& getset = detail::getset_tables().emplace_back(std::move(getset_));
    getset.push_back({nullptr, nullptr, nullptr, nullptr, nullptr});
    names_.push_back(name_);
    ClassSpec spec{.name = names_.back().c_str(),
                   .doc = doc_,
                   .methods = methods.data(),
                   .getset = getset.data(),
                   .tp_new = tp_new_,
                   .gc = gc_,
                   .extra_slots = std::move(slots_)};
    return Class<T>::make(spec);
  }

 private:
  bool check(const Signature* sig, size_t arity, bool takes_self) {
    if (sig->size() != arity || sig->has_self != takes_self) {
      error_ += "'" + sig->name + "' declares " + std::to_string(sig->size()) + " parameter(s)" +
                (sig->has_self ? " and $self" : "") + " but its implementation takes " +
                std::to_string(arity) + (takes_self ? " and the instance" : "") + "; ";
      return false;
    }
    return true;
  }
  template <class M>
  bool check_once(const Signature* sig) {
    if (M::bind(sig)) return true;
    error_ += "'" + sig->name + "' binds a function that is bound already (as '" + M::sig->name +
              "'); bind a lambda that calls it instead; ";
    return false;
  }
  Define& fail() {
    PyObject* exc = PyErr_GetRaisedException();
    PyObject* text = exc ? PyObject_Str(exc) : nullptr;
    const char* t = text ? PyUnicode_AsUTF8(text) : nullptr;
    error_ += t ? t : "bad declaration";
    error_ += "; ";
    Py_XDECREF(text);
    Py_XDECREF(exc);
    PyErr_Clear();
    return *this;
  }

  static inline std::deque<std::string> names_;
  std::string name_;
  const char* doc_;
  std::vector<PyMethodDef> methods_;
  std::vector<PyGetSetDef> getset_;
  std::vector<PyType_Slot> slots_;
  newfunc tp_new_ = nullptr;
  bool gc_ = false;
  std::string error_;
};

// A module-level function (new reference), declared like a static method: its name,
// parameters and defaults come from the docstring's text signature.
template <auto F>
PyObject* function(const char* doc) {
  struct NoClass {};
  using M = detail::Method<NoClass, F>;
  const Signature* sig = parse_signature(doc);
  if (!sig) return nullptr;
  if (sig->has_self || sig->size() != M::kN) {
    PyErr_Format(PyExc_SystemError,
                 "brasswick: function '%s' declares %zu parameter(s) but its implementation "
                 "takes %zu",
                 sig->name.c_str(), sig->size(), M::kN);
    return nullptr;
  }
  if (!M::bind(sig)) {
    PyErr_Format(PyExc_SystemError, "brasswick: function '%s' is bound already (as '%s')",
                 sig->name.c_str(), M::sig->name.c_str());
    return nullptr;
  }
  auto& table = detail::method_tables().emplace_back();
  table.push_back({sig->name.c_str(), fastcall(&M::call), METH_FASTCALL | METH_KEYWORDS, doc});
  Ref modname = str("brasswick");
  return PyCFunction_NewEx(&table.back(), nullptr, modname.get());
}

}  // namespace bw::py
