// RetryConfig and complete_with_retry on WickClient and AsyncWickClient.
#include "retry.h"

#include "client.h"
#include "kit/args.h"
#include "kit/bridge.h"
#include "kit/class.h"
#include "kit/registry.h"
#include "retry/retry.h"
#include "text/number_format.h"

namespace bw::py {
namespace {

using RetryConfigClass = Class<RetryConfig>;

// ---- RetryConfig ----

PyObject* retry_config_new(PyTypeObject* tp, PyObject* args, PyObject* kwargs) {
  return guard([&]() -> PyObject* {
    static const Sig<4> sig{
        "RetryConfig", {"max_retries", "initial_delay_ms", "max_delay_ms", "backoff_multiplier"},
        0};
    std::array<PyObject*, 4> a;
    RetryConfig c;
    if (!sig.parse_new(args, kwargs, a) ||
        (a[0] && !to_int<uint32_t>(a[0], "max_retries", &c.max_retries)) ||
        (a[1] && !to_u64(a[1], "initial_delay_ms", &c.initial_delay_ms)) ||
        (a[2] && !to_u64(a[2], "max_delay_ms", &c.max_delay_ms)) ||
        (a[3] && !to_f64(a[3], "backoff_multiplier", &c.backoff_multiplier))) {
      return nullptr;
    }
    return RetryConfigClass::create_in(tp, c);
  });
}

PyObject* retry_max_retries(PyObject* self, void*) {
  return PyLong_FromUnsignedLong(RetryConfigClass::get(self).max_retries);
}
PyObject* retry_initial_delay_ms(PyObject* self, void*) {
  return PyLong_FromUnsignedLongLong(RetryConfigClass::get(self).initial_delay_ms);
}
PyObject* retry_max_delay_ms(PyObject* self, void*) {
  return PyLong_FromUnsignedLongLong(RetryConfigClass::get(self).max_delay_ms);
}
PyObject* retry_backoff_multiplier(PyObject* self, void*) {
  return PyFloat_FromDouble(RetryConfigClass::get(self).backoff_multiplier);
}

PyObject* retry_config_repr(PyObject* self) {
  return guard([&] {
    const RetryConfig& c = RetryConfigClass::get(self);
    return str("RetryConfig(max_retries=" + std::to_string(c.max_retries) +
               ", initial_delay_ms=" + std::to_string(c.initial_delay_ms) +
               ", max_delay_ms=" + std::to_string(c.max_delay_ms) +
               ", backoff_multiplier=" + text::format_display(c.backoff_multiplier) + ")")
        .release();
  });
}

PyGetSetDef g_retry_getset[] = {
    {"max_retries", retry_max_retries, nullptr, "Get the max retries setting.", nullptr},
    {"initial_delay_ms", retry_initial_delay_ms, nullptr, "Get the initial delay in milliseconds.",
     nullptr},
    {"max_delay_ms", retry_max_delay_ms, nullptr, "Get the max delay in milliseconds.", nullptr},
    {"backoff_multiplier", retry_backoff_multiplier, nullptr, "Get the backoff multiplier.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyObject* make_retry_config_type() {
  return RetryConfigClass::make(
      {.name = "brasswick.RetryConfig",
       .doc = "RetryConfig(max_retries=3, initial_delay_ms=500, max_delay_ms=30000, "
              "backoff_multiplier=2.0)\n--\n\n"
              "Configuration for retry behavior.\n\n"
              "Example:\n"
              "    >>> # Default (3 retries, 500ms initial delay, 2x backoff)\n"
              "    >>> config = RetryConfig()\n"
              "    >>> # Custom\n"
              "    >>> config = RetryConfig(max_retries=5, initial_delay_ms=1000, "
              "max_delay_ms=30000, backoff_multiplier=2.0)",
       .getset = g_retry_getset,
       .tp_new = retry_config_new,
       .repr = retry_config_repr});
}

Registrar reg_retry_config("RetryConfig", make_retry_config_type);

// ---- complete_with_retry ----

bool retry_args(const AsyncWickClient& client, PyObject* const* args, Py_ssize_t nargs,
                PyObject* kw, RetryConfig* config, ChatCompletionRequest* request) {
  static const Sig<5> sig{
      "complete_with_retry",
      {"messages", "retry_config", "model", "temperature", "max_tokens"},
      1};
  std::array<PyObject*, 5> a;
  if (!sig.parse(args, nargs, kw, a) ||
      !chat_request_from_args(client.config(), a[0], a[2], a[3], a[4], request)) {
    return false;
  }
  if (a[1] && a[1] != Py_None) {
    RetryConfig* given;
    if (!RetryConfigClass::convert(a[1], "retry_config", &given)) return false;
    *config = *given;
  }
  return true;
}

rt::Task<Deliver> retry_task(RetryConfig config, AsyncWickClient client,
                             ChatCompletionRequest request) {
  co_return deliver_result(co_await with_retry_async(config, std::move(client), std::move(request)),
                           completion_to_dict);
}

PyObject* blocking_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return guard([&] {
    return complete_with_retry(WickClientClass::get(self).async_client(), args, nargs, kw);
  });
}

PyObject* async_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return guard([&] {
    return async_complete_with_retry(AsyncWickClientClass::get(self), args, nargs, kw);
  });
}

#define BW_RETRY_DOC(summary, example)                                                        \
  "complete_with_retry($self, messages, retry_config=None, model=None, temperature=None, "     \
  "max_tokens=None)\n--\n\n" summary "\n\n"                                                   \
  "Automatically retries on rate limits (429), server errors (5xx),\n"                        \
  "network errors, and timeouts.\n\n"                                                         \
  "Args:\n"                                                                                   \
  "    messages: List of message dicts with 'role' and 'content' keys\n"                      \
  "    retry_config: Optional retry configuration (default: 3 retries)\n"                     \
  "    model: Optional model override\n"                                                      \
  "    temperature: Optional sampling temperature (0.0 to 2.0)\n"                             \
  "    max_tokens: Optional max tokens to generate\n\n"                                       \
  "Returns:\n"                                                                                \
  "    A dict containing the completion response" example

ClientMethod add_blocking(
    "WickClient",
    {"complete_with_retry", fastcall(blocking_method), METH_FASTCALL | METH_KEYWORDS,
     BW_RETRY_DOC("Create a chat completion with automatic retry on transient errors.",
                  "\n\nExample:\n"
                  "    >>> config = RetryConfig(max_retries=5, initial_delay_ms=1000)\n"
                  "    >>> response = client.complete_with_retry(\n"
                  "    ...     [{\"role\": \"user\", \"content\": \"Hello!\"}], "
                  "retry_config=config)")});

ClientMethod add_async(
    "AsyncWickClient",
    {"complete_with_retry", fastcall(async_method), METH_FASTCALL | METH_KEYWORDS,
     BW_RETRY_DOC("Create a chat completion with automatic retry on transient errors (async).",
                  "")});

}  // namespace

PyObject* complete_with_retry(const AsyncWickClient& client, PyObject* const* args,
                              Py_ssize_t nargs, PyObject* kwnames) {
  RetryConfig config;
  ChatCompletionRequest request;
  if (!retry_args(client, args, nargs, kwnames, &config, &request)) return nullptr;
  return block_on(retry_task(config, client, std::move(request)));
}

PyObject* async_complete_with_retry(const AsyncWickClient& client, PyObject* const* args,
                                    Py_ssize_t nargs, PyObject* kwnames) {
  RetryConfig config;
  ChatCompletionRequest request;
  if (!retry_args(client, args, nargs, kwnames, &config, &request)) return nullptr;
  return spawn_awaitable(retry_task(config, client, std::move(request)));
}

}  // namespace bw::py
