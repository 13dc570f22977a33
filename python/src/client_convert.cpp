// Python values in and out of the client: messages from dicts, result dicts from responses.
#include "client.h"
#include "kit/args.h"

namespace bw::py {
namespace {

// Interned dict keys, made once with the GIL held.
struct Keys {
  PyObject *role, *content, *id, *object, *created, *model, *choices, *index, *message,
      *finish_reason, *usage, *prompt_tokens, *completion_tokens, *total_tokens, *data,
      *embedding, *owned_by;
};

const Keys& keys() {
  static const Keys k = [] {
    auto s = [](const char* t) { return PyUnicode_InternFromString(t); };
    return Keys{s("role"),          s("content"),      s("id"),
                s("object"),        s("created"),      s("model"),
                s("choices"),       s("index"),        s("message"),
                s("finish_reason"), s("usage"),        s("prompt_tokens"),
                s("completion_tokens"), s("total_tokens"), s("data"),
                s("embedding"),     s("owned_by")};
  }();
  return k;
}

// Stores a new reference under `key`; false (exception set) when `value` is null or the
// insert fails.
bool put(PyObject* dict, PyObject* key, PyObject* value) {
  if (!value) return false;
  int rc = PyDict_SetItem(dict, key, value);
  Py_DECREF(value);
  return rc == 0;
}

PyObject* opt_str(const std::optional<std::string>& s) { return s ? str(*s).release() : none(); }

bool message_from_py(PyObject* item, Py_ssize_t i, Message* out) {
  if (!PyDict_Check(item)) {
    PyErr_Format(PyExc_TypeError, "argument 'messages': item %zd must be dict, not %.200s", i,
                 Py_TYPE(item)->tp_name);
    return false;
  }
  const Keys& k = keys();
  PyObject* role = PyDict_GetItemWithError(item, k.role);  // borrowed
  if (!role) {
    if (!PyErr_Occurred()) raise_key("Missing 'role' key");
    return false;
  }
  if (!to_str(role, "role", &out->role)) return false;
  PyObject* content = PyDict_GetItemWithError(item, k.content);  // borrowed
  if (!content) return !PyErr_Occurred();
  std::string text;
  if (!to_str(content, "content", &text)) return false;
  out->content = std::move(text);
  return true;
}

PyObject* usage_to_dict(const Usage& u) {
  const Keys& k = keys();
  Ref d = Ref::steal(PyDict_New());
  if (!d || !put(d.get(), k.prompt_tokens, PyLong_FromUnsignedLong(u.prompt_tokens)) ||
      !put(d.get(), k.completion_tokens, PyLong_FromUnsignedLong(u.completion_tokens)) ||
      !put(d.get(), k.total_tokens, PyLong_FromUnsignedLong(u.total_tokens))) {
    return nullptr;
  }
  return d.release();
}

PyObject* choice_to_dict(const Choice& c) {
  const Keys& k = keys();
  Ref msg = Ref::steal(PyDict_New());
  if (!msg || !put(msg.get(), k.role, str(c.message.role).release()) ||
      !put(msg.get(), k.content, opt_str(c.message.content))) {
    return nullptr;
  }
  Ref d = Ref::steal(PyDict_New());
  if (!d || !put(d.get(), k.index, PyLong_FromUnsignedLong(c.index)) ||
      !put(d.get(), k.message, msg.release()) ||
      !put(d.get(), k.finish_reason, opt_str(c.finish_reason))) {
    return nullptr;
  }
  return d.release();
}

template <class T, class F>
PyObject* list_of(const std::vector<T>& items, F convert) {
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
  if (!list) return nullptr;
  for (size_t i = 0; i < items.size(); ++i) {
    PyObject* v = convert(items[i]);
    if (!v) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), v);
  }
  return list.release();
}

PyObject* floats_to_list(const std::vector<float>& v) {
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(v.size())));
  if (!list) return nullptr;
  for (size_t i = 0; i < v.size(); ++i) {
    PyObject* f = PyFloat_FromDouble(static_cast<double>(v[i]));
    if (!f) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), f);
  }
  return list.release();
}

}  // namespace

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

bool chat_request_from_args(const WickConfig& config, PyObject* messages, PyObject* model,
                            PyObject* temperature, PyObject* max_tokens,
                            ChatCompletionRequest* out) {
  std::optional<std::string> model_name;
  if (!messages_from_py(messages, &out->messages) ||
      !to_opt(model, "model", &model_name, to_str) ||
      !to_opt(temperature, "temperature", &out->temperature, to_f32) ||
      !to_opt(max_tokens, "max_tokens", &out->max_tokens, to_int<uint32_t>)) {
    return false;
  }
  out->model = model_name ? std::move(*model_name) : config.default_model;
  return true;
}

PyObject* completion_to_dict(const ChatCompletion& c) {
  const Keys& k = keys();
  Ref d = Ref::steal(PyDict_New());
  if (!d || !put(d.get(), k.id, str(c.id).release()) ||
      !put(d.get(), k.object, str(c.object).release()) ||
      !put(d.get(), k.created, PyLong_FromLongLong(c.created)) ||
      !put(d.get(), k.model, str(c.model).release()) ||
      !put(d.get(), k.choices, list_of(c.choices, choice_to_dict))) {
    return nullptr;
  }
  if (c.usage && !put(d.get(), k.usage, usage_to_dict(*c.usage))) return nullptr;
  return d.release();
}

PyObject* embedding_response_to_dict(const EmbeddingResponse& r) {
  const Keys& k = keys();
  auto data_to_dict = [&k](const EmbeddingData& e) -> PyObject* {
    Ref d = Ref::steal(PyDict_New());
    if (!d || !put(d.get(), k.object, str(e.object).release()) ||
        !put(d.get(), k.index, PyLong_FromUnsignedLong(e.index)) ||
        !put(d.get(), k.embedding, floats_to_list(e.embedding))) {
      return nullptr;
    }
    return d.release();
  };
  Ref usage = Ref::steal(PyDict_New());
  if (!usage || !put(usage.get(), k.prompt_tokens, PyLong_FromUnsignedLong(r.usage.prompt_tokens)) ||
      !put(usage.get(), k.total_tokens, PyLong_FromUnsignedLong(r.usage.total_tokens))) {
    return nullptr;
  }
  Ref d = Ref::steal(PyDict_New());
  if (!d || !put(d.get(), k.object, str(r.object).release()) ||
      !put(d.get(), k.model, str(r.model).release()) ||
      !put(d.get(), k.data, list_of(r.data, data_to_dict)) ||
      !put(d.get(), k.usage, usage.release())) {
    return nullptr;
  }
  return d.release();
}

PyObject* model_list_to_dict(const ModelList& m) {
  const Keys& k = keys();
  auto model_to_dict = [&k](const Model& model) -> PyObject* {
    Ref d = Ref::steal(PyDict_New());
    if (!d || !put(d.get(), k.id, str(model.id).release()) ||
        !put(d.get(), k.object, str(model.object).release()) ||
        !put(d.get(), k.created,
             model.created ? PyLong_FromLongLong(*model.created) : none()) ||
        !put(d.get(), k.owned_by, opt_str(model.owned_by))) {
      return nullptr;
    }
    return d.release();
  };
  Ref d = Ref::steal(PyDict_New());
  if (!d || !put(d.get(), k.object, str(m.object).release()) ||
      !put(d.get(), k.data, list_of(m.data, model_to_dict))) {
    return nullptr;
  }
  return d.release();
}

}  // namespace bw::py
