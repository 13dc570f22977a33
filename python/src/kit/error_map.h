// The one place where a core error becomes a Python exception.
//
// A core error type with a display text (`display()`) reaches Python as RuntimeError carrying
// exactly that text. Binding code that rejects a value returns one of the tagged errors below
// instead of raising by hand, so every path through `std::expected` raises the same way.
// A new kind of mapping is added here, nowhere else.
#pragma once

#include <string>
#include <type_traits>

#include "kit/errors.h"

namespace bw::py {

// ValueError(message): an invalid value rejected by the module.
struct InvalidValue {
  std::string message;
};
// TypeError(message): a value of the wrong Python type, with the module's own wording.
struct WrongType {
  std::string message;
};
// KeyError(message): a required dictionary key is missing.
struct MissingKey {
  std::string message;
};
// RuntimeError(message): a failure with no core error type of its own.
struct Failure {
  std::string message;
};

template <class E>
inline constexpr bool kNoErrorRule = false;

// Sets the Python exception for `e`; returns nullptr so call sites can `return raise_error(e)`.
template <class E>
std::nullptr_t raise_error(const E& e) {
  if constexpr (std::is_same_v<E, InvalidValue>) {
    return raise_value(e.message);
  } else if constexpr (std::is_same_v<E, WrongType>) {
    return raise_type(e.message);
  } else if constexpr (std::is_same_v<E, MissingKey>) {
    return raise_key(e.message);
  } else if constexpr (std::is_same_v<E, Failure>) {
    return raise_runtime(e.message);
  } else if constexpr (requires { e.display(); }) {
    return raise_runtime(e.display());
  } else {
    static_assert(kNoErrorRule<E>, "no Python exception for this error type: add a rule here");
    return nullptr;
  }
}

}  // namespace bw::py
