// Python values of the client bindings: message lists in, result dicts out. Other bindings
// (the agent) take their messages the same way.
#pragma once

#include <vector>

#include "client/async_client.h"
#include "kit/values.h"

namespace bw::py {

// A list of dicts -> messages: "role" is required (KeyError "Missing 'role' key") and must
// be a str; "content" is optional but a str when present; other keys are ignored.
bool messages_from_py(PyObject* messages, std::vector<Message>* out);
inline bool to_messages(PyObject* o, const char*, std::vector<Message>* out) {
  return messages_from_py(o, out);
}

template <>
struct Arg<std::vector<Message>> : ValueArg<std::vector<Message>, to_messages> {};

// Result dicts (new references; nullptr with an exception set on interpreter errors).
template <>
struct Out<Usage> {
  static PyObject* convert(const Usage& u);
};
// {"index"?, "id", "type", "function": {"name", "arguments"}}: "index" only when sent.
template <>
struct Out<ToolCall> {
  static PyObject* convert(const ToolCall& c);
};
template <>
struct Out<ChatCompletion> {
  static PyObject* convert(const ChatCompletion& c);
};
template <>
struct Out<EmbeddingResponse> {
  static PyObject* convert(const EmbeddingResponse& r);
};
template <>
struct Out<ModelList> {
  static PyObject* convert(const ModelList& m);
};

// Stores `value` (a new reference, may be null) under a key that is rarely present and so
// not interned; false with an exception set.
bool put_named(PyObject* dict, const char* key, PyObject* value);

// The request of complete() and its relatives; the model defaults to the configured one.
ChatCompletionRequest chat_request(const WickConfig& config, std::vector<Message> messages,
                                   std::optional<std::string> model,
                                   std::optional<float> temperature,
                                   std::optional<uint32_t> max_tokens);

}  // namespace bw::py
