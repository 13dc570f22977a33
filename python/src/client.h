// Shared pieces of the client bindings: the two client classes, the argument conversions of
// the complete-like methods and the result dicts. Streaming and retry bindings use them to
// add their methods to the clients without editing client.cpp.
#pragma once

#include <expected>
#include <vector>

#include "client/async_client.h"
#include "client/blocking_client.h"
#include "kit/bridge.h"
#include "kit/class.h"
#include "kit/errors.h"

namespace bw::py {

using WickClientClass = Class<WickClient>;
using AsyncWickClientClass = Class<AsyncWickClient>;

// Registers an extra method of WickClient or AsyncWickClient (the class is named by
// `class_name`). Declare instances at namespace scope: the tables are read when the classes
// are created at import. `def` must have static storage.
struct ClientMethod {
  ClientMethod(const char* class_name, PyMethodDef def);
};

// A list of dicts -> messages: "role" is required (KeyError "Missing 'role' key") and must
// be a str; "content" is optional but a str when present; other keys are ignored.
bool messages_from_py(PyObject* messages, std::vector<Message>* out);

// The request of complete() and its relatives from their argument slots (nullptr or None
// for omitted ones), converted in order: messages, model, temperature, max_tokens.
bool chat_request_from_args(const WickConfig& config, PyObject* messages, PyObject* model,
                            PyObject* temperature, PyObject* max_tokens,
                            ChatCompletionRequest* out);

// Result dicts (new references; nullptr with an exception set on interpreter errors).
PyObject* completion_to_dict(const ChatCompletion& c);
PyObject* embedding_response_to_dict(const EmbeddingResponse& r);
PyObject* model_list_to_dict(const ModelList& m);

// Delivers a core result: RuntimeError with the display text, or `to_py(value)`.
template <class T, class ToPy>
Deliver deliver_result(std::expected<T, WickError> result, ToPy to_py) {
  return [result = std::move(result), to_py]() mutable -> PyObject* {
    if (!result) return raise_runtime(result.error().display());
    return to_py(*result);
  };
}

}  // namespace bw::py
