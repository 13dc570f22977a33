// WickClient (blocking) and AsyncWickClient (awaitable).
#include "client.h"

#include <map>
#include <stdexcept>
#include <string>

#include "kit/args.h"
#include "kit/convert.h"
#include "kit/registry.h"

namespace bw::py {
namespace {

std::map<std::string, std::vector<PyMethodDef>>& extra_methods() {
  static std::map<std::string, std::vector<PyMethodDef>> m;
  return m;
}

// The class's own methods followed by the registered extras and the sentinel. Kept alive
// for the process: CPython keeps pointers into the table.
PyMethodDef* method_table(const char* class_name, std::initializer_list<PyMethodDef> own) {
  auto* table = new std::vector<PyMethodDef>(own);
  for (const auto& def : extra_methods()[class_name]) table->push_back(def);
  table->push_back({nullptr, nullptr, 0, nullptr});
  return table->data();
}

// Converts the four constructor arguments both classes share into `b`.
bool common_config(PyObject* api_key, PyObject* base_url, PyObject* default_model,
                   PyObject* timeout, WickConfigBuilder* b) {
  std::optional<std::string> key, url, model;
  std::optional<uint64_t> secs;
  if (!to_opt(api_key, "api_key", &key, to_str) || !to_opt(base_url, "base_url", &url, to_str) ||
      !to_opt(default_model, "default_model", &model, to_str) ||
      !to_opt(timeout, "timeout", &secs, to_u64)) {
    return false;
  }
  if (key) b->api_key(std::move(*key));
  if (url) b->base_url(std::move(*url));
  if (model) b->model(std::move(*model));
  if (secs) b->timeout_secs(*secs);
  return true;
}

bool given(PyObject* o) { return o != nullptr && o != Py_None; }

bool opt_string_map(PyObject* o, const char* arg, std::optional<StringMap>* out) {
  if (!given(o)) return true;
  PyObject* dict;
  StringMap m;
  if (!to_dict(o, arg, &dict) || !pydict_to_string_map(dict, &m)) return false;
  *out = std::move(m);
  return true;
}

bool opt_metadata_map(PyObject* o, const char* arg, std::optional<MetadataMap>* out) {
  if (!given(o)) return true;
  PyObject* dict;
  MetadataMap m;
  if (!to_dict(o, arg, &dict) || !pydict_to_metadata_map(dict, &m)) return false;
  *out = std::move(m);
  return true;
}

AsyncWickClient build_client(const WickConfigBuilder& b) {
  auto client = AsyncWickClient::with_config(b.build());
  // The HTTP engine could not allocate its handles: nothing sensible is left to do.
  if (!client) throw std::runtime_error(client.error().message());
  return std::move(*client);
}

// ---- tasks shared by both classes (each owns a copy of the client) ----

rt::Task<Deliver> complete_task(AsyncWickClient c, ChatCompletionRequest r) {
  co_return deliver_result(co_await c.chat_completions(std::move(r)), completion_to_dict);
}

rt::Task<Deliver> embed_task(AsyncWickClient c, EmbeddingRequest r) {
  co_return deliver_result(co_await c.embeddings(std::move(r)), embedding_response_to_dict);
}

rt::Task<Deliver> list_models_task(AsyncWickClient c) {
  co_return deliver_result(co_await c.list_models(), model_list_to_dict);
}

// Argument conversion shared by the blocking and awaitable methods; each returns false with
// a Python exception set.

bool complete_args(const AsyncWickClient& c, PyObject* const* args, Py_ssize_t nargs,
                   PyObject* kw, bool with_metadata, ChatCompletionRequest* req) {
  static const Sig<4> sig{"complete", {"messages", "model", "temperature", "max_tokens"}, 1};
  static const Sig<5> sig_meta{
      "complete", {"messages", "model", "temperature", "max_tokens", "metadata"}, 1};
  std::array<PyObject*, 5> a{};
  if (with_metadata) {
    if (!sig_meta.parse(args, nargs, kw, a)) return false;
  } else {
    std::array<PyObject*, 4> b;
    if (!sig.parse(args, nargs, kw, b)) return false;
    std::copy(b.begin(), b.end(), a.begin());
  }
  if (!chat_request_from_args(c.config(), a[0], a[1], a[2], a[3], req)) return false;
  return opt_metadata_map(a[4], "metadata", &req->metadata);
}

bool embed_args(const AsyncWickClient& c, bool batch, PyObject* const* args, Py_ssize_t nargs,
                PyObject* kw, EmbeddingRequest* req) {
  static const Sig<2> sig_one{"embed", {"text", "model"}, 1};
  static const Sig<2> sig_batch{"embed_batch", {"texts", "model"}, 1};
  std::array<PyObject*, 2> a;
  if (!(batch ? sig_batch : sig_one).parse(args, nargs, kw, a)) return false;
  if (batch) {
    std::vector<std::string> texts;
    if (!to_str_list(a[0], "texts", &texts)) return false;
    req->input = std::move(texts);
  } else {
    std::string text;
    if (!to_str(a[0], "text", &text)) return false;
    req->input = std::move(text);
  }
  std::optional<std::string> model;
  if (!to_opt(a[1], "model", &model, to_str)) return false;
  req->model = model ? std::move(*model) : c.config().default_model;
  return true;
}

PyObject* model_of(const AsyncWickClient& c) { return str(c.config().default_model).release(); }
PyObject* base_url_of(const AsyncWickClient& c) { return str(c.config().base_url).release(); }

// ---- WickClient ----

const AsyncWickClient& blocking(PyObject* self) { return WickClientClass::get(self).async_client(); }

PyObject* client_new(PyTypeObject* tp, PyObject* args, PyObject* kwargs) {
  return guard([&]() -> PyObject* {
    static const Sig<4> sig{"WickClient", {"api_key", "base_url", "default_model", "timeout"}, 0};
    std::array<PyObject*, 4> a;
    WickConfigBuilder b;
    if (!sig.parse_new(args, kwargs, a) || !common_config(a[0], a[1], a[2], a[3], &b)) {
      return nullptr;
    }
    auto client = WickClient::with_config(b.build());
    if (!client) throw std::runtime_error(client.error().message());
    return WickClientClass::create_in(tp, std::move(*client));
  });
}

PyObject* client_complete(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return guard([&]() -> PyObject* {
    ChatCompletionRequest req;
    if (!complete_args(blocking(self), args, nargs, kw, false, &req)) return nullptr;
    return block_on(complete_task(blocking(self), std::move(req)));
  });
}

PyObject* client_list_models(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kw) {
  return guard([&]() -> PyObject* {
    if (!no_args("list_models", nargs, kw)) return nullptr;
    return block_on(list_models_task(blocking(self)));
  });
}

PyObject* client_embed(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return guard([&]() -> PyObject* {
    EmbeddingRequest req;
    if (!embed_args(blocking(self), false, args, nargs, kw, &req)) return nullptr;
    return block_on(embed_task(blocking(self), std::move(req)));
  });
}

PyObject* client_embed_batch(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kw) {
  return guard([&]() -> PyObject* {
    EmbeddingRequest req;
    if (!embed_args(blocking(self), true, args, nargs, kw, &req)) return nullptr;
    return block_on(embed_task(blocking(self), std::move(req)));
  });
}

PyObject* client_model(PyObject* self, void*) {
  return guard([&] { return model_of(blocking(self)); });
}
PyObject* client_base_url(PyObject* self, void*) {
  return guard([&] { return base_url_of(blocking(self)); });
}

#define BW_COMPLETE_DOC(sig, summary, extra_args)                                         \
  sig "\n--\n\n" summary "\n\n"                                                           \
      "Args:\n"                                                                           \
      "    messages: List of message dicts with 'role' and 'content' keys\n"              \
      "    model: Optional model override\n"                                              \
      "    temperature: Optional sampling temperature (0.0 to 2.0)\n"                     \
      "    max_tokens: Optional max tokens to generate\n" extra_args                      \
      "\n"                                                                                \
      "Returns:\n"                                                                        \
      "    A dict containing the completion response"

#define BW_EMBED_DOC(sig, summary)                  \
  sig "\n--\n\n" summary "\n\n"                     \
      "Args:\n"                                     \
      "    text: The text to embed\n"               \
      "    model: Optional model override\n"        \
      "\n"                                          \
      "Returns:\n"                                  \
      "    A dict containing the embedding response"

#define BW_EMBED_BATCH_DOC(sig, summary)                                   \
  sig "\n--\n\n" summary "\n\n"                                            \
      "Args:\n"                                                            \
      "    texts: List of texts to embed\n"                                \
      "    model: Optional model override\n"                               \
      "\n"                                                                 \
      "Returns:\n"                                                         \
      "    A dict containing the embedding response with multiple embeddings"

PyGetSetDef g_client_getset[] = {
    {"model", client_model, nullptr, "Get the configured model name.", nullptr},
    {"base_url", client_base_url, nullptr, "Get the base URL.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyObject* make_client_type() {
  PyMethodDef* methods = method_table(
      "WickClient",
      {
          {"complete", fastcall(client_complete), METH_FASTCALL | METH_KEYWORDS,
           BW_COMPLETE_DOC("complete($self, messages, model=None, temperature=None, "
                           "max_tokens=None)",
                           "Create a chat completion.", "")},
          {"list_models", fastcall(client_list_models), METH_FASTCALL | METH_KEYWORDS,
           "list_models($self)\n--\n\nList available models.\n\n"
           "Returns:\n    A dict containing the model list"},
          {"embed", fastcall(client_embed), METH_FASTCALL | METH_KEYWORDS,
           BW_EMBED_DOC("embed($self, text, model=None)", "Create an embedding for a single text.")},
          {"embed_batch", fastcall(client_embed_batch), METH_FASTCALL | METH_KEYWORDS,
           BW_EMBED_BATCH_DOC("embed_batch($self, texts, model=None)",
                              "Create embeddings for multiple texts.")},
      });
  return WickClientClass::make(
      {.name = "brasswick.WickClient",
       .doc = "WickClient(api_key=None, base_url=None, default_model=None, timeout=None)\n--\n\n"
              "Brasswick Client for Python.\n\n"
              "Provides high-performance chat completions against OpenAI-compatible servers.\n\n"
              "Example:\n"
              "    >>> client = WickClient()\n"
              "    >>> response = client.complete([{\"role\": \"user\", \"content\": \"Hello!\"}])",
       .methods = methods,
       .getset = g_client_getset,
       .tp_new = client_new});
}

// ---- AsyncWickClient ----

const AsyncWickClient& async_of(PyObject* self) { return AsyncWickClientClass::get(self); }

PyObject* async_new(PyTypeObject* tp, PyObject* args, PyObject* kwargs) {
  return guard([&]() -> PyObject* {
    static const Sig<11> sig{"AsyncWickClient",
                             {"api_key", "base_url", "default_model", "timeout", "default_headers",
                              "default_metadata", "otel_endpoint", "otel_headers",
                              "otel_service_name", "otel_resource_attributes",
                              "otel_capture_prompts"},
                             0};
    std::array<PyObject*, 11> a;
    WickConfigBuilder b;
    if (!sig.parse_new(args, kwargs, a) || !common_config(a[0], a[1], a[2], a[3], &b)) {
      return nullptr;
    }
    std::optional<StringMap> headers;
    std::optional<MetadataMap> metadata;
    std::optional<std::string> endpoint, service_name;
    std::optional<StringMap> otel_headers, resource_attributes;
    std::optional<bool> capture;
    if (!opt_string_map(a[4], "default_headers", &headers) ||
        !opt_metadata_map(a[5], "default_metadata", &metadata) ||
        !to_opt(a[6], "otel_endpoint", &endpoint, to_str) ||
        !opt_string_map(a[7], "otel_headers", &otel_headers) ||
        !to_opt(a[8], "otel_service_name", &service_name, to_str) ||
        !opt_string_map(a[9], "otel_resource_attributes", &resource_attributes) ||
        !to_opt(a[10], "otel_capture_prompts", &capture, to_bool)) {
      return nullptr;
    }
    if (headers) b.default_headers(std::move(*headers));
    if (metadata) b.default_metadata(std::move(*metadata));
    if (given(a[6]) || given(a[7]) || given(a[8]) || given(a[9]) || given(a[10])) {
      OtelConfig otel;
      otel.endpoint = std::move(endpoint);
      otel.headers = otel_headers.value_or(StringMap{});
      otel.service_name = std::move(service_name);
      otel.resource_attributes = resource_attributes.value_or(StringMap{});
      otel.capture_prompts = capture.value_or(false);
      b.otel(std::move(otel));
    }
    return AsyncWickClientClass::create_in(tp, build_client(b));
  });
}

PyObject* async_complete(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return guard([&]() -> PyObject* {
    ChatCompletionRequest req;
    if (!complete_args(async_of(self), args, nargs, kw, true, &req)) return nullptr;
    return spawn_awaitable(complete_task(async_of(self), std::move(req)));
  });
}

PyObject* async_list_models(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kw) {
  return guard([&]() -> PyObject* {
    if (!no_args("list_models", nargs, kw)) return nullptr;
    return spawn_awaitable(list_models_task(async_of(self)));
  });
}

PyObject* async_embed(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return guard([&]() -> PyObject* {
    EmbeddingRequest req;
    if (!embed_args(async_of(self), false, args, nargs, kw, &req)) return nullptr;
    return spawn_awaitable(embed_task(async_of(self), std::move(req)));
  });
}

PyObject* async_embed_batch(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kw) {
  return guard([&]() -> PyObject* {
    EmbeddingRequest req;
    if (!embed_args(async_of(self), true, args, nargs, kw, &req)) return nullptr;
    return spawn_awaitable(embed_task(async_of(self), std::move(req)));
  });
}

PyObject* async_model(PyObject* self, void*) {
  return guard([&] { return model_of(async_of(self)); });
}
PyObject* async_base_url(PyObject* self, void*) {
  return guard([&] { return base_url_of(async_of(self)); });
}

PyGetSetDef g_async_getset[] = {
    {"model", async_model, nullptr, "Get the configured model name.", nullptr},
    {"base_url", async_base_url, nullptr, "Get the base URL.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyObject* make_async_type() {
  PyMethodDef* methods = method_table(
      "AsyncWickClient",
      {
          {"complete", fastcall(async_complete), METH_FASTCALL | METH_KEYWORDS,
           BW_COMPLETE_DOC("complete($self, messages, model=None, temperature=None, "
                           "max_tokens=None, metadata=None)",
                           "Create a chat completion (async).",
                           "    metadata: Optional request metadata (dict)\n")},
          {"list_models", fastcall(async_list_models), METH_FASTCALL | METH_KEYWORDS,
           "list_models($self)\n--\n\nList available models (async).\n\n"
           "Returns:\n    A dict containing the model list"},
          {"embed", fastcall(async_embed), METH_FASTCALL | METH_KEYWORDS,
           BW_EMBED_DOC("embed($self, text, model=None)",
                        "Create an embedding for a single text (async).")},
          {"embed_batch", fastcall(async_embed_batch), METH_FASTCALL | METH_KEYWORDS,
           BW_EMBED_BATCH_DOC("embed_batch($self, texts, model=None)",
                              "Create embeddings for multiple texts (async).")},
      });
  return AsyncWickClientClass::make(
      {.name = "brasswick.AsyncWickClient",
       .doc = "AsyncWickClient(api_key=None, base_url=None, default_model=None, timeout=None, "
              "default_headers=None, default_metadata=None, otel_endpoint=None, "
              "otel_headers=None, otel_service_name=None, otel_resource_attributes=None, "
              "otel_capture_prompts=None)\n--\n\n"
              "Async Brasswick Client for Python.\n\n"
              "Provides async high-performance chat completions against OpenAI-compatible "
              "servers.\n\n"
              "Example:\n"
              "    >>> import asyncio\n"
              "    >>> async def main():\n"
              "    ...     client = AsyncWickClient()\n"
              "    ...     response = await client.complete([{\"role\": \"user\", \"content\": "
              "\"Hello!\"}])\n"
              "    ...     print(response[\"choices\"][0][\"message\"][\"content\"])\n"
              "    >>> asyncio.run(main())",
       .methods = methods,
       .getset = g_async_getset,
       .tp_new = async_new});
}

Registrar reg_client("WickClient", make_client_type);
Registrar reg_async_client("AsyncWickClient", make_async_type);

}  // namespace

ClientMethod::ClientMethod(const char* class_name, PyMethodDef def) {
  extra_methods()[class_name].push_back(def);
}

}  // namespace bw::py
