// RetryConfig and complete_with_retry on WickClient and AsyncWickClient.
#include "retry.h"

#include "client.h"
#include "kit/args.h"
#include "kit/bridge.h"
#include "kit/def.h"
#include "kit/registry.h"
#include "retry/retry.h"
#include "text/number_format.h"

namespace bw::py {
namespace {

using RetryConfigClass = Class<RetryConfig>;

// ---- RetryConfig ----

RetryConfig make(uint32_t max_retries, uint64_t initial_delay_ms, uint64_t max_delay_ms,
                 double backoff_multiplier) {
  return RetryConfig{max_retries, initial_delay_ms, max_delay_ms, backoff_multiplier};
}

std::string repr(const RetryConfig& c) {
  return "RetryConfig(max_retries=" + std::to_string(c.max_retries) +
         ", initial_delay_ms=" + std::to_string(c.initial_delay_ms) +
         ", max_delay_ms=" + std::to_string(c.max_delay_ms) +
         ", backoff_multiplier=" + text::format_display(c.backoff_multiplier) + ")";
}

PyObject* make_retry_config_type() {
  return Define<RetryConfig>("RetryConfig",
             "RetryConfig(max_retries=3, initial_delay_ms=500, max_delay_ms=30000, "
             "backoff_multiplier=2.0)\n--\n\n"
             "Configuration for retry behavior.\n\n"
             "Example:\n"
             "    >>> # Default (3 retries, 500ms initial delay, 2x backoff)\n"
             "    >>> config = RetryConfig()\n"
             "    >>> # Custom\n"
             "    >>> config = RetryConfig(max_retries=5, initial_delay_ms=1000, "
             "max_delay_ms=30000, backoff_multiplier=2.0)")
      .init<&make>()
      .prop<&RetryConfig::max_retries>("max_retries", "Get the max retries setting.")
      .prop<&RetryConfig::initial_delay_ms>("initial_delay_ms",
                                            "Get the initial delay in milliseconds.")
      .prop<&RetryConfig::max_delay_ms>("max_delay_ms", "Get the max delay in milliseconds.")
      .prop<&RetryConfig::backoff_multiplier>("backoff_multiplier", "Get the backoff multiplier.")
      .repr<&repr>()
      .make();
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
