/*
 * Checks the keyword-only chat options passed from Python and writes them into a
 * ChatCompletionRequest. apply_options is the only entry point: it handles each given option in a
 * fixed order, and the first bad option stops it with a Python exception set, leaving the request
 * partly filled. Wrong kinds of value raise TypeError, while out-of-range numbers and badly shaped
 * dicts raise ValueError. Tools passed as dicts and extra_body both go into the request's extra
 * members, and extra_body is applied last.
 */
#include "client_options.h"

#include <cmath>
#include <string_view>

#include "kit/args.h"
#include "kit/convert.h"
#include "kit/values.h"
#include "tools.h"
#include "transport/http_client.h"

namespace bw::py {
namespace {

// An argument that was not passed arrives as nullptr, and an explicit None counts as not given
// too.
bool given(PyObject* o) { return o != nullptr && o != Py_None; }

bool wrong_type(const char* arg, const char* expected, PyObject* o) {
  PyErr_Format(PyExc_TypeError, "argument '%s' must be %s, not %.200s", arg, expected,
               Py_TYPE(o)->tp_name);
  return false;
}

template <class... A>
bool invalid(const char* format, A... args) {
  PyErr_Format(PyExc_ValueError, format, args...);
  return false;
}

bool is_string(const Json* v) { return v != nullptr && v->is_string(); }

// A dict argument as a JSON object.
bool dict_json(PyObject* o, const char* arg, Json* out) {
  if (!PyDict_Check(o)) return wrong_type(arg, "dict", o);
  return py_to_json(o, out);
}

// {"type": "function", "function": {"name": str, ...}}; other tool types pass as given.
bool check_function_member(const Json& item, const char* arg, Py_ssize_t i) {
  const Json* type = item.find("type");
  if (!is_string(type)) {
    return i < 0 ? invalid("argument '%s' needs a 'type' str", arg)
                 : invalid("argument '%s': item %zd needs a 'type' str", arg, i);
  }
  if (type->as_string() != "function") return true;
  const Json* function = item.find("function");
  if (function == nullptr || !function->is_object() || !is_string(function->find("name"))) {
    return i < 0 ? invalid("argument '%s': a function choice needs 'function': {'name': str}",
                           arg)
                 : invalid("argument '%s': item %zd needs 'function': {'name': str, ...}", arg,
                           i);
  }
  return true;
}

bool apply_tools(PyObject* o, ChatCompletionRequest* r) {
  // The registry's own definitions: the same the agent sends for these tools.
  if (ToolRegistryClass::check(o)) {
    std::vector<ToolDefinition> defs = ToolRegistryClass::get(o).definitions();
    if (!defs.empty()) r->tools = std::move(defs);
    return true;
  }
  // str and bytes are sequences, so they are refused here before they could be read as a list of
  // characters.
  if (PyUnicode_Check(o) || PyBytes_Check(o) || !PySequence_Check(o)) {
    return wrong_type("tools", "a list of tool dicts or a ToolRegistry", o);
  }
  Ref list = Ref::steal(PySequence_List(o));  // a tuple would convert as its str()
  if (!list) return false;
  // Items are checked one by one before the JSON conversion so that the error can name the index
  // of the bad item.
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list.get()); ++i) {
    PyObject* item = PyList_GET_ITEM(list.get(), i);
    if (!PyDict_Check(item)) {
      PyErr_Format(PyExc_TypeError, "argument 'tools': item %zd must be dict, not %.200s", i,
                   Py_TYPE(item)->tp_name);
      return false;
    }
  }
  Json tools;
  if (!py_to_json(list.get(), &tools)) return false;
  const JsonArray& items = tools.as_array();
  for (size_t i = 0; i < items.size(); ++i) {
    if (!check_function_member(items[i], "tools", static_cast<Py_ssize_t>(i))) return false;
  }
  // Sent as given (keywords such as "strict" or "$defs" included); an empty list is not
  // sent, as the agent sends no tools when it has none.
  if (!items.empty()) r->extra.insert_or_assign("tools", std::move(tools));
  return true;
}

// A str must be one of the three modes. A dict such as {'type': 'function'} with no 'function'
// member fails with "a function choice needs…", while other dict types pass unchecked.
bool apply_tool_choice(PyObject* o, ChatCompletionRequest* r) {
  if (PyUnicode_Check(o)) {
    std::string mode;
    if (!to_str(o, "tool_choice", &mode)) return false;
    if (mode != "none" && mode != "auto" && mode != "required") {
      return invalid("argument 'tool_choice' must be 'none', 'auto', 'required' or a dict, not %R",
                     o);
    }
    r->tool_choice = Json(std::move(mode));
    return true;
  }
  if (!PyDict_Check(o)) return wrong_type("tool_choice", "str or dict", o);
  Json choice;
  if (!py_to_json(o, &choice) || !check_function_member(choice, "tool_choice", -1)) return false;
  r->tool_choice = std::move(choice);
  return true;
}

bool apply_response_format(PyObject* o, ChatCompletionRequest* r) {
  Json format;
  if (!dict_json(o, "response_format", &format)) return false;
  const Json* type = format.find("type");
  // A missing or non-string "type" becomes the empty string, which fails the check below with the
  // same message.
  std::string_view t = is_string(type) ? std::string_view(type->as_string()) : "";
  if (t != "text" && t != "json_object" && t != "json_schema") {
    return invalid(
        "argument 'response_format' needs 'type': 'text', 'json_object' or 'json_schema'");
  }
  if (t == "json_schema") {
    const Json* spec = format.find("json_schema");
    if (spec == nullptr || !spec->is_object() || !is_string(spec->find("name"))) {
      return invalid("argument 'response_format' needs 'json_schema': {'name': str, ...}");
    }
    if (const Json* schema = spec->find("schema"); schema != nullptr && !schema->is_object()) {
      return invalid("argument 'response_format': 'json_schema.schema' must be a dict");
    }
    if (const Json* strict = spec->find("strict"); strict != nullptr && !strict->is_bool()) {
      return invalid("argument 'response_format': 'json_schema.strict' must be a bool");
    }
  }
  r->response_format = std::move(format);
  return true;
}

// A single str becomes a one-element list. Lists and tuples are accepted item by item; bytes are
// refused even though they are a sequence.
bool apply_stop(PyObject* o, ChatCompletionRequest* r) {
  std::vector<std::string> stop;
  if (PyUnicode_Check(o)) {
    stop.emplace_back();
    if (!to_str(o, "stop", &stop.back())) return false;
  } else if (!PyBytes_Check(o) && PySequence_Check(o)) {
    Ref list = Ref::steal(PySequence_List(o));
    if (!list) return false;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list.get()); ++i) {
      PyObject* item = PyList_GET_ITEM(list.get(), i);
      if (!PyUnicode_Check(item)) {
        PyErr_Format(PyExc_TypeError, "argument 'stop': item %zd must be str, not %.200s", i,
                     Py_TYPE(item)->tp_name);
        return false;
      }
      stop.emplace_back();
      if (!to_str(item, "stop", &stop.back())) return false;
    }
  } else {
    return wrong_type("stop", "str or a list of str", o);
  }
  r->stop = std::move(stop);
  return true;
}

// A float within [lo, hi]; NaN and infinities are refused (they would be sent as null).
bool bounded(PyObject* o, const char* arg, int lo, int hi, std::optional<float>* out) {
  double v;
  if (!to_f64(o, arg, &v)) return false;
  // The range is checked on the double before narrowing to float, with inclusive integer bounds.
  // For example, top_p=1.5 gives "must be between 0 and 1", and top_p=1 is accepted.
  if (!std::isfinite(v) || v < lo || v > hi) {
    return invalid("argument '%s' must be between %d and %d, not %R", arg, lo, hi, o);
  }
  *out = static_cast<float>(v);
  return true;
}

// bool is a subclass of int in Python, so without this seed=True would quietly become 1.
bool whole_number(PyObject* o, const char* arg) {
  if (PyBool_Check(o)) return wrong_type(arg, "int", o);
  return true;
}

bool apply_extra_headers(PyObject* o, ChatCompletionRequest* r) {
  if (!PyDict_Check(o)) return wrong_type("extra_headers", "dict", o);
  Py_ssize_t pos = 0;
  PyObject *key, *value;
  // Headers are appended in the dict's order; names that differ only in case are both kept,
  // because nothing here compares them.
  while (PyDict_Next(o, &pos, &key, &value)) {
    std::string name, text;
    if (!PyUnicode_Check(key) || !PyUnicode_Check(value)) {
      PyErr_Format(PyExc_TypeError,
                   "argument 'extra_headers' must map str to str, not %.200s to %.200s",
                   Py_TYPE(key)->tp_name, Py_TYPE(value)->tp_name);
      return false;
    }
    if (!to_str(key, "extra_headers", &name) || !to_str(value, "extra_headers", &text)) {
      return false;
    }
    // The value is never echoed: headers carry credentials.
    if (auto bad = http::check_header_name(name)) {
      return invalid("argument 'extra_headers': invalid header name %R: %s", key, bad->c_str());
    }
    if (auto bad = http::check_header_value(text)) {
      return invalid("argument 'extra_headers': invalid value for header %R: %s", key,
                     bad->c_str());
    }
    r->extra_headers.emplace_back(std::move(name), std::move(text));
  }
  return true;
}

bool apply_extra_body(PyObject* o, ChatCompletionRequest* r) {
  Json body;
  if (!dict_json(o, "extra_body", &body)) return false;
  // The method decides whether the answer streams; a body that says otherwise could not be
  // read.
  if (body.find("stream") != nullptr) {
    return invalid("argument 'extra_body' must not set 'stream': the method decides it");
  }
  // Each member replaces the member of the same name in extra, which includes a "tools" list set
  // from tool dicts earlier.
  for (auto& [key, value] : body.as_object()) r->extra.insert_or_assign(key, std::move(value));
  return true;
}

// Only include_usage is type-checked; any other keys are sent as given.
bool apply_stream_options(PyObject* o, ChatCompletionRequest* r) {
  Json options;
  if (!dict_json(o, "stream_options", &options)) return false;
  if (const Json* usage = options.find("include_usage"); usage != nullptr && !usage->is_bool()) {
    return invalid("argument 'stream_options': 'include_usage' must be a bool");
  }
  r->stream_options = std::move(options);
  return true;
}

}  // namespace

bool apply_options(const ChatOptions& o, ChatCompletionRequest* r) {
  if (given(o.metadata)) {
    MetadataMap metadata;
    if (!to_metadata_map(o.metadata, "metadata", &metadata)) return false;
    r->metadata = std::move(metadata);
  }
  if (given(o.tools) && !apply_tools(o.tools, r)) return false;
  if (given(o.tool_choice) && !apply_tool_choice(o.tool_choice, r)) return false;
  if (given(o.parallel_tool_calls)) {
    bool v;
    if (!to_bool(o.parallel_tool_calls, "parallel_tool_calls", &v)) return false;
    r->parallel_tool_calls = v;
  }
  if (given(o.response_format) && !apply_response_format(o.response_format, r)) return false;
  if (given(o.seed)) {
    int64_t v;
    // Booleans are refused before the integer conversion, so seed=True is a TypeError.
    if (!whole_number(o.seed, "seed") || !to_i64(o.seed, "seed", &v)) return false;
    r->seed = v;
  }
  if (given(o.stop) && !apply_stop(o.stop, r)) return false;
  if (given(o.top_p) && !bounded(o.top_p, "top_p", 0, 1, &r->top_p)) return false;
  if (given(o.presence_penalty) &&
      !bounded(o.presence_penalty, "presence_penalty", -2, 2, &r->presence_penalty)) {
    return false;
  }
  if (given(o.frequency_penalty) &&
      !bounded(o.frequency_penalty, "frequency_penalty", -2, 2, &r->frequency_penalty)) {
    return false;
  }
  if (given(o.user)) {
    std::string v;
    if (!to_str(o.user, "user", &v)) return false;
    r->user = std::move(v);
  }
  if (given(o.logprobs)) {
    bool v = false;
    if (!to_bool(o.logprobs, "logprobs", &v)) return false;
    r->logprobs = v;
  }
  if (given(o.top_logprobs)) {
    uint32_t v = 0;
    if (!whole_number(o.top_logprobs, "top_logprobs") ||
        !to_int<uint32_t>(o.top_logprobs, "top_logprobs", &v)) {
      return false;
    }
    // logprobs is handled earlier in this function, so top_logprobs needs logprobs=True in the
    // same call. For example, top_logprobs=5 with logprobs left out or set to False raises
    // ValueError.
    if (r->logprobs != true) {
      return invalid("argument 'top_logprobs' needs logprobs=True");
    }
    r->top_logprobs = v;
  }
  if (given(o.extra_headers) && !apply_extra_headers(o.extra_headers, r)) return false;
  if (given(o.stream_options) && !apply_stream_options(o.stream_options, r)) return false;
  // Last: its members replace the ones set above.
  if (given(o.extra_body) && !apply_extra_body(o.extra_body, r)) return false;
  return true;
}

}  // namespace bw::py
