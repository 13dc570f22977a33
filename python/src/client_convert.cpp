// Python values in and out of the client: messages from dicts, result dicts from responses.
#include "client.h"
#include "kit/names.h"

namespace bw::py {

// All three token counts are always present. Ref frees a partly filled dict on any early return,
// and release hands the finished dict to the caller as a new reference.
PyObject* Out<Usage>::convert(const Usage& u) {
  const Names& n = names();
  Ref d = Ref::steal(PyDict_New());
  if (!d || !put(d.get(), n.prompt_tokens, to_py(u.prompt_tokens)) ||
      !put(d.get(), n.completion_tokens, to_py(u.completion_tokens)) ||
      !put(d.get(), n.total_tokens, to_py(u.total_tokens))) {
    return nullptr;
  }
  return d.release();
}

// Embedding usage has no completion_tokens, so only the prompt and total counts are stored.
template <>
struct Out<EmbeddingUsage> {
  static PyObject* convert(const EmbeddingUsage& u) {
    const Names& n = names();
    Ref d = Ref::steal(PyDict_New());
    if (!d || !put(d.get(), n.prompt_tokens, to_py(u.prompt_tokens)) ||
        !put(d.get(), n.total_tokens, to_py(u.total_tokens))) {
      return nullptr;
    }
    return d.release();
  }
};

// The inner "function" dict is built first and then released into the outer dict, so the outer
// dict owns it from then on. "index" is added only when the call carried one.
PyObject* Out<ToolCall>::convert(const ToolCall& c) {
  const Names& n = names();
  Ref function = Ref::steal(PyDict_New());
  if (!function || !put(function.get(), n.name, to_py(c.function.name)) ||
      !put(function.get(), n.arguments, to_py(c.function.arguments))) {
    return nullptr;
  }
  Ref d = Ref::steal(PyDict_New());
  if (!d || (c.index && !put(d.get(), n.index, to_py(*c.index))) ||
      !put(d.get(), n.id, to_py(c.id)) || !put(d.get(), n.type, to_py(c.type)) ||
      !put(d.get(), n.function, function.release())) {
    return nullptr;
  }
  return d.release();
}

// The value reference is consumed whether or not the store succeeds. A null value means its
// conversion already raised, so the dict is left untouched and false is returned.
bool put_named(PyObject* dict, const char* key, PyObject* value) {
  if (!value) return false;
  int rc = PyDict_SetItemString(dict, key, value);
  Py_DECREF(value);
  return rc == 0;
}

template <>
struct Out<Choice> {
  // tool_calls and refusal on the message, and logprobs on the choice, are added only when
  // present. The last two go through put_named because their keys have no prepared name.
  static PyObject* convert(const Choice& c) {
    const Names& n = names();
    const Message& m = c.message;
    Ref msg = Ref::steal(PyDict_New());
    if (!msg || !put(msg.get(), n.role, to_py(m.role)) ||
        !put(msg.get(), n.content, to_py(m.content)) ||
        (m.tool_calls && !put(msg.get(), n.tool_calls, to_py(*m.tool_calls))) ||
        (m.refusal && !put_named(msg.get(), "refusal", to_py(*m.refusal)))) {
      return nullptr;
    }
    Ref d = Ref::steal(PyDict_New());
    if (!d || !put(d.get(), n.index, to_py(c.index)) || !put(d.get(), n.message, msg.release()) ||
        !put(d.get(), n.finish_reason, to_py(c.finish_reason)) ||
        (c.logprobs && !put_named(d.get(), "logprobs", to_py(*c.logprobs)))) {
      return nullptr;
    }
    return d.release();
  }
};

template <>
struct Out<EmbeddingData> {
  // Every field is always written; the embedding vector is converted through to_py as a whole.
  static PyObject* convert(const EmbeddingData& e) {
    const Names& n = names();
    Ref d = Ref::steal(PyDict_New());
    if (!d || !put(d.get(), n.object, to_py(e.object)) || !put(d.get(), n.index, to_py(e.index)) ||
        !put(d.get(), n.embedding, to_py(e.embedding))) {
      return nullptr;
    }
    return d.release();
  }
};

template <>
struct Out<Model> {
  static PyObject* convert(const Model& m) {
    const Names& n = names();
    Ref d = Ref::steal(PyDict_New());
    if (!d || !put(d.get(), n.id, to_py(m.id)) || !put(d.get(), n.object, to_py(m.object)) ||
        !put(d.get(), n.created, to_py(m.created)) ||
        !put(d.get(), n.owned_by, to_py(m.owned_by))) {
      return nullptr;
    }
    return d.release();
  }
};

namespace {

// PyDict_GetItemWithError returns null both when a key is missing and on error, so PyErr_Occurred
// tells the two apart. A missing "role" raises KeyError, while a missing "content" is fine and
// leaves content unset.
bool message_from_py(PyObject* item, Py_ssize_t i, Message* out) {
  if (!PyDict_Check(item)) return wrong_item_type(item, "messages", i, "dict");
  const Names& n = names();
  PyObject* role = PyDict_GetItemWithError(item, n.role);  // borrowed
  if (!role) {
    if (!PyErr_Occurred()) raise_key("Missing 'role' key");
    return false;
  }
  if (!to_str(role, "role", &out->role)) return false;
  PyObject* content = PyDict_GetItemWithError(item, n.content);  // borrowed
  if (!content) return !PyErr_Occurred();
  std::string text;
  if (!to_str(content, "content", &text)) return false;
  out->content = std::move(text);
  return true;
}

}  // namespace

// The output is cleared first, so a failure leaves only the messages converted so far. The slot is
// added before it is filled, so on failure the last entry is half-built.
bool messages_from_py(PyObject* messages, std::vector<Message>* out) {
  PyObject* list;
  if (!to_list(messages, "messages", &list)) return false;
  Py_ssize_t n = PyList_GET_SIZE(list);
  out->clear();
  out->reserve(static_cast<size_t>(n));
  // Re-read the size each time: a dict lookup may run a key's __eq__, which could shrink
  // the caller's list under us.
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
    out->emplace_back();
    if (!message_from_py(PyList_GET_ITEM(list, i), i, &out->back())) return false;
  }
  return true;
}

// An explicit model wins; otherwise the configured default_model is used, which may be whatever
// the configuration holds, even empty.
ChatCompletionRequest chat_request(const WickConfig& config, std::vector<Message> messages,
                                   std::optional<std::string> model,
                                   std::optional<float> temperature,
                                   std::optional<uint32_t> max_tokens) {
  ChatCompletionRequest r(model ? std::move(*model) : config.default_model, std::move(messages));
  r.temperature = temperature;
  r.max_tokens = max_tokens;
  return r;
}

// The five core fields are always written. usage and system_fingerprint are added only when the
// server sent them, so callers must test for those keys.
PyObject* Out<ChatCompletion>::convert(const ChatCompletion& c) {
  const Names& n = names();
  Ref d = Ref::steal(PyDict_New());
  if (!d || !put(d.get(), n.id, to_py(c.id)) || !put(d.get(), n.object, to_py(c.object)) ||
      !put(d.get(), n.created, to_py(c.created)) || !put(d.get(), n.model, to_py(c.model)) ||
      !put(d.get(), n.choices, to_py(c.choices))) {
    return nullptr;
  }
  if (c.usage && !put(d.get(), n.usage, to_py(*c.usage))) return nullptr;
  if (c.system_fingerprint &&
      !put_named(d.get(), "system_fingerprint", to_py(*c.system_fingerprint))) {
    return nullptr;
  }
  return d.release();
}

// All four fields are always written, including usage, which here is a plain EmbeddingUsage and
// not optional.
PyObject* Out<EmbeddingResponse>::convert(const EmbeddingResponse& r) {
  const Names& n = names();
  Ref d = Ref::steal(PyDict_New());
  if (!d || !put(d.get(), n.object, to_py(r.object)) || !put(d.get(), n.model, to_py(r.model)) ||
      !put(d.get(), n.data, to_py(r.data)) || !put(d.get(), n.usage, to_py(r.usage))) {
    return nullptr;
  }
  return d.release();
}

// The model entries are converted through Out<Model> as the "data" list.
PyObject* Out<ModelList>::convert(const ModelList& m) {
  const Names& n = names();
  Ref d = Ref::steal(PyDict_New());
  if (!d || !put(d.get(), n.object, to_py(m.object)) || !put(d.get(), n.data, to_py(m.data))) {
    return nullptr;
  }
  return d.release();
}

}  // namespace bw::py
