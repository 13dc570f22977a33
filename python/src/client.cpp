// WickClient (blocking) and AsyncWickClient (awaitable).
#include "client.h"

#include <stdexcept>
#include <string>
#include <type_traits>

#include "client/blocking_client.h"
#include "kit/await.h"
#include "kit/def.h"
#include "kit/registry.h"
#include "loop_exchange.h"
#include "retry/retry.h"
#include "client_options.h"
#include "stream.h"

namespace bw::py {
namespace {

using Messages = std::vector<Message>;
using Text = std::optional<std::string>;
using Temperature = std::optional<float>;
using MaxTokens = std::optional<uint32_t>;
using Seconds = std::optional<uint64_t>;

// ---- construction ----

WickConfigBuilder common_config(Text api_key, Text base_url, Text default_model, Seconds timeout) {
  // The builder starts with its own settings, and each argument replaces one only when it was
  // given, so passing None keeps the builder's value for that setting.
  WickConfigBuilder b;
  if (api_key) b.api_key(std::move(*api_key));
  if (base_url) b.base_url(std::move(*base_url));
  if (default_model) b.model(std::move(*default_model));
  if (timeout) b.timeout_secs(*timeout);
  return b;
}

// The HTTP engine could not allocate its handles: nothing sensible is left to do.
template <class C>
C built(std::expected<C, WickError> client) {
  // A failed build becomes a std::runtime_error that carries the client's error message; on
  // success the client is moved out of the expected.
  if (!client) throw std::runtime_error(client.error().message());
  return std::move(*client);
}

// The blocking client takes only the four common settings; default headers, default metadata and
// telemetry can be set only on the async client.
WickClient make_client(Text api_key, Text base_url, Text default_model, Seconds timeout) {
  return built(WickClient::with_config(
      common_config(std::move(api_key), std::move(base_url), std::move(default_model), timeout)
          .build()));
}

AsyncWickClient make_async_client(Text api_key, Text base_url, Text default_model, Seconds timeout,
                                  std::optional<StringMap> default_headers,
                                  std::optional<MetadataMap> default_metadata, Text otel_endpoint,
                                  std::optional<StringMap> otel_headers, Text otel_service_name,
                                  std::optional<StringMap> otel_resource_attributes,
                                  std::optional<bool> otel_capture_prompts) {
  // The async client starts from the same common settings as the blocking one, and adds headers
  // and metadata only when they are given.
  WickConfigBuilder b =
      common_config(std::move(api_key), std::move(base_url), std::move(default_model), timeout);
  if (default_headers) b.default_headers(std::move(*default_headers));
  if (default_metadata) b.default_metadata(std::move(*default_metadata));
  // Telemetry is configured only when at least one otel argument is given. The flag is tested with
  // has_value, so otel_capture_prompts=False alone still builds an OtelConfig, with no endpoint,
  // empty header and attribute maps, and capture_prompts false.
  if (otel_endpoint || otel_headers || otel_service_name || otel_resource_attributes ||
      otel_capture_prompts.has_value()) {
    OtelConfig otel;
    otel.endpoint = std::move(otel_endpoint);
    // Missing maps become empty maps and a missing capture flag becomes false, so OtelConfig never
    // holds an absent map.
    otel.headers = std::move(otel_headers).value_or(StringMap{});
    otel.service_name = std::move(otel_service_name);
    otel.resource_attributes = std::move(otel_resource_attributes).value_or(StringMap{});
    otel.capture_prompts = otel_capture_prompts.value_or(false);
    b.otel(std::move(otel));
  }
  return built(AsyncWickClient::with_config(b.build()));
}

// ---- calls, blocking on WickClient and awaitable on AsyncWickClient ----
// Each task owns a copy of the client, so the Python object may go while it runs.

const AsyncWickClient& core(const WickClient& c) { return c.async_client(); }
// These two overloads let each template below reach the same AsyncWickClient whichever class it
// was instantiated for. For WickClient that is the client returned by async_client().
const AsyncWickClient& core(const AsyncWickClient& c) { return c; }

// The overload is picked by the client type: block_value hands the task's result back to the
// caller, and await_value returns something Python awaits.
template <class T>
PyObject* finish(const WickClient&, rt::Task<T> task) {
  return block_value(std::move(task));
}
template <class T>
PyObject* finish(const AsyncWickClient&, rt::Task<T> task) {
  return await_value(std::move(task));
}

// The request of a chat call with its options applied; false with the exception set.
bool options_request(const AsyncWickClient& c, Messages messages, Text model,
                     Temperature temperature, MaxTokens max_tokens, const ChatOptions& options,
                     ChatCompletionRequest* out) {
  *out = chat_request(c.config(), std::move(messages), std::move(model), temperature, max_tokens);
  // chat_request fills in the model, falling back to the configured default, and the sampling
  // basics. The keyword options are applied after that, so a failing option leaves a half-built
  // request that callers drop by returning nullptr.
  return apply_options(options, out);
}

// Shared by both classes. It validates and builds the request first, then picks the blocking or
// the awaitable path at compile time.
template <class C>
PyObject* complete(const C& c, Messages messages, Text model, Temperature temperature,
                   MaxTokens max_tokens, PyObject* metadata, BW_CHAT_OPTION_PARAMS) {
  const AsyncWickClient& a = core(c);
  ChatCompletionRequest r;
  // stream_options is passed as nullptr because only complete_stream accepts it, and apply_options
  // treats nullptr as not given.
  if (!options_request(a, std::move(messages), std::move(model), temperature, max_tokens,
                       BW_CHAT_OPTIONS(metadata, nullptr), &r)) {
    return nullptr;
  }
  // The blocking client sends the request through chat_completions_here inside block_here, which
  // supplies the rt::Interrupt. The async client splits the call into chat_post, and await_call
  // converts the outcome with chat_result.
  if constexpr (std::is_same_v<C, WickClient>) {
    return block_here<std::expected<ChatCompletion, WickError>>(
        [&](rt::Interrupt stop) { return a.chat_completions_here(std::move(r), stop); });
  } else {
    return await_call<ChatCompletion>(a, a.chat_post(r), &AsyncWickClient::chat_result);
  }
}

// The request is validated the same way as in complete, so a bad option fails before the first
// attempt and is never retried.
template <class C>
PyObject* complete_with_retry(const C& c, Messages messages, std::optional<RetryConfig> config,
                              Text model, Temperature temperature, MaxTokens max_tokens,
                              PyObject* metadata, BW_CHAT_OPTION_PARAMS) {
  const AsyncWickClient& a = core(c);
  ChatCompletionRequest r;
  if (!options_request(a, std::move(messages), std::move(model), temperature, max_tokens,
                       BW_CHAT_OPTIONS(metadata, nullptr), &r)) {
    return nullptr;
  }
  // A missing retry_config means a default-constructed RetryConfig. The blocking path retries in
  // place with with_retry_here; the async path builds a task with with_retry_async and hands it to
  // finish, which selects await_value.
  if constexpr (std::is_same_v<C, WickClient>) {
    return block_here<std::expected<ChatCompletion, WickError>>([&](rt::Interrupt stop) {
      return with_retry_here(config.value_or(RetryConfig{}), a, r, stop);
    });
  } else {
    return finish(c, with_retry_async(config.value_or(RetryConfig{}), a, std::move(r)));
  }
}

// Only the async class binds this. It is the one chat call that forwards stream_options into the
// options, and open_stream returns the object the caller iterates.
PyObject* complete_stream(const AsyncWickClient& c, Messages messages, Text model,
                          Temperature temperature, MaxTokens max_tokens, PyObject* metadata,
                          BW_CHAT_OPTION_PARAMS, PyObject* stream_options) {
  ChatCompletionRequest r;
  if (!options_request(c, std::move(messages), std::move(model), temperature, max_tokens,
                       BW_CHAT_OPTIONS(metadata, stream_options), &r)) {
    return nullptr;
  }
  return open_stream(c, std::move(r));
}

// Instantiated twice: with std::string for embed and with a vector of strings for embed_batch. No
// chat options apply here; only the model falls back to the configured default.
template <class C, class Input>
PyObject* embed(const C& c, Input input, Text model) {
  const AsyncWickClient& a = core(c);
  EmbeddingRequest r;
  r.input = std::move(input);
  r.model = model ? std::move(*model) : a.config().default_model;
  // As in complete, the blocking client runs embeddings_here under block_here, while the async
  // client posts with embeddings_post and converts with embeddings_result.
  if constexpr (std::is_same_v<C, WickClient>) {
    return block_here<std::expected<EmbeddingResponse, WickError>>(
        [&](rt::Interrupt stop) { return a.embeddings_here(std::move(r), stop); });
  } else {
    return await_call<EmbeddingResponse>(a, a.embeddings_post(r),
                                         &AsyncWickClient::embeddings_result);
  }
}

// There is no request to build. The blocking client lists through list_models_here, and the async
// client pairs models_get with models_result.
template <class C>
PyObject* list_models(const C& c) {
  if constexpr (std::is_same_v<C, WickClient>) {
    return block_here<std::expected<ModelList, WickError>>(
        [&](rt::Interrupt stop) { return core(c).list_models_here(stop); });
  } else {
    return await_call<ModelList>(c, c.models_get(), &AsyncWickClient::models_result);
  }
}

// Properties read the configuration on every access and return a copy of the string, so both
// classes report the core client's settings.
template <class C>
std::string model_of(const C& c) {
  return core(c).config().default_model;
}
template <class C>
std::string base_url_of(const C& c) {
  return core(c).config().base_url;
}

// ---- docstrings ----

// The keyword-only options, documented once for every chat method.
#define BW_OPTIONS_DOC                                                                      \
  "\n"                                                                                      \
  "Keyword-only options (sent only when given; checked before anything is sent):\n"        \
  "    metadata: Request metadata (dict); configured defaults fill its gaps\n"              \
  "    tools: Tool dicts as ToolRegistry.definitions() gives them, or a ToolRegistry\n"     \
  "    tool_choice: 'none', 'auto', 'required', or {'type': 'function', 'function':\n"      \
  "        {'name': ...}}\n"                                                               \
  "    parallel_tool_calls: Whether the model may ask for several tools at once\n"          \
  "    response_format: {'type': 'text'}, {'type': 'json_object'} or {'type':\n"            \
  "        'json_schema', 'json_schema': {'name': ..., 'schema': {...}, 'strict': ...}}\n"  \
  "    seed: Seed for reproducible sampling\n"                                             \
  "    stop: A stop sequence or a list of them\n"                                          \
  "    top_p: Nucleus sampling mass (0 to 1)\n"                                            \
  "    presence_penalty, frequency_penalty: Penalties (-2 to 2)\n"                         \
  "    user: End-user identifier\n"                                                       \
  "    logprobs, top_logprobs: Ask for token log probabilities (top_logprobs needs\n"      \
  "        logprobs=True)\n"                                                               \
  "    extra_headers: HTTP headers for this request (dict of str)\n"                      \
  "    extra_body: Body members merged into the request last, for fields this library\n"  \
  "        does not know\n"

// The leading "sig\n--\n\n" follows CPython's text-signature convention, so inspect.signature can
// read the signature from the docstring. extra_args goes right after the max_tokens line, which is
// where the async class documents its metadata argument.
#define BW_COMPLETE_DOC(sig, summary, extra_args)                                         \
  sig "\n--\n\n" summary "\n\n"                                                           \
      "Args:\n"                                                                           \
      "    messages: List of message dicts with 'role' and 'content' keys\n"              \
      "    model: Optional model override\n"                                              \
      "    temperature: Optional sampling temperature (0.0 to 2.0)\n"                     \
      "    max_tokens: Optional max tokens to generate\n" extra_args                      \
      BW_OPTIONS_DOC                                                                      \
      "\n"                                                                                \
      "Returns:\n"                                                                        \
      "    A dict containing the completion response; the message's tool_calls and\n"    \
      "    refusal, the choice's logprobs and the system_fingerprint appear when the\n"   \
      "    server sends them"

// The signature text is fixed here and the same for both classes; only the summary and the
// trailing example vary.
#define BW_RETRY_DOC(summary, example)                                                        \
  "complete_with_retry($self, messages, retry_config=None, model=None, temperature=None, "     \
  "max_tokens=None, *, metadata=None, " BW_CHAT_OPTION_SIG ")\n--\n\n" summary "\n\n"           \
  "Automatically retries on rate limits (429), server errors (5xx),\n"                        \
  "network errors, and timeouts.\n\n"                                                         \
  "Args:\n"                                                                                   \
  "    messages: List of message dicts with 'role' and 'content' keys\n"                      \
  "    retry_config: Optional retry configuration (default: 3 retries)\n"                     \
  "    model: Optional model override\n"                                                      \
  "    temperature: Optional sampling temperature (0.0 to 2.0)\n"                             \
  "    max_tokens: Optional max tokens to generate\n" BW_OPTIONS_DOC "\n"                     \
  "Returns:\n"                                                                                \
  "    A dict containing the completion response" example

// Documents embed; embed_batch uses the macro below, which names its list argument texts.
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

// ---- the classes ----

PyObject* make_client_type() {
  using C = WickClient;
  // Define builds the type: init binds make_client, so the constructor's arguments are
  // make_client's parameters. Every method is one of the shared templates instantiated for
  // WickClient. This class has no complete_stream, and its complete text signature puts metadata
  // after the '*'.
  return Define<C>("WickClient",
             "WickClient(api_key=None, base_url=None, default_model=None, timeout=None)\n--\n\n"
             "Brasswick Client for Python.\n\n"
             "Provides high-performance chat completions against OpenAI-compatible servers.\n\n"
             "Example:\n"
             "    >>> client = WickClient()\n"
             "    >>> response = client.complete([{\"role\": \"user\", \"content\": \"Hello!\"}])")
      .init<&make_client>()
      .method<&complete<C>>(BW_COMPLETE_DOC(
          "complete($self, messages, model=None, temperature=None, max_tokens=None, *, "
          "metadata=None, " BW_CHAT_OPTION_SIG ")",
          "Create a chat completion.", ""))
      .method<&list_models<C>>("list_models($self)\n--\n\nList available models.\n\n"
                               "Returns:\n    A dict containing the model list")
      .method<&embed<C, std::string>>(BW_EMBED_DOC("embed($self, text, model=None)",
                                                   "Create an embedding for a single text."))
      .method<&embed<C, std::vector<std::string>>>(BW_EMBED_BATCH_DOC(
          "embed_batch($self, texts, model=None)", "Create embeddings for multiple texts."))
      .method<&complete_with_retry<C>>(
          BW_RETRY_DOC("Create a chat completion with automatic retry on transient errors.",
                       "\n\nExample:\n"
                       "    >>> config = RetryConfig(max_retries=5, initial_delay_ms=1000)\n"
                       "    >>> response = client.complete_with_retry(\n"
                       "    ...     [{\"role\": \"user\", \"content\": \"Hello!\"}], "
                       "retry_config=config)"))
      .prop<&model_of<C>>("model", "Get the configured model name.")
      .prop<&base_url_of<C>>("base_url", "Get the base URL.")
      .make();
}

// Like the blocking type, plus the header, metadata and telemetry constructor arguments and
// complete_stream. In its complete text signature metadata sits before the '*', unlike the
// blocking class.
PyObject* make_async_client_type() {
  using C = AsyncWickClient;
  return Define<C>("AsyncWickClient",
             "AsyncWickClient(api_key=None, base_url=None, default_model=None, timeout=None, "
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
             "    >>> asyncio.run(main())")
      .init<&make_async_client>()
      .method<&complete<C>>(
          BW_COMPLETE_DOC("complete($self, messages, model=None, temperature=None, "
                          "max_tokens=None, metadata=None, *, " BW_CHAT_OPTION_SIG ")",
                          "Create a chat completion (async).",
                          "    metadata: Optional request metadata (dict)\n"))
      .method<&list_models<C>>("list_models($self)\n--\n\nList available models (async).\n\n"
                               "Returns:\n    A dict containing the model list")
      .method<&embed<C, std::string>>(BW_EMBED_DOC(
          "embed($self, text, model=None)", "Create an embedding for a single text (async)."))
      .method<&embed<C, std::vector<std::string>>>(
          BW_EMBED_BATCH_DOC("embed_batch($self, texts, model=None)",
                             "Create embeddings for multiple texts (async)."))
      .method<&complete_stream>(
          "complete_stream($self, messages, model=None, temperature=None, max_tokens=None, *, "
          "metadata=None, " BW_CHAT_OPTION_SIG ", stream_options=None)\n"
          "--\n\n"
          "Create a streaming chat completion (async).\n\n"
          "Returns an async iterator that yields completion chunks.\n\n"
          "Args:\n"
          "    messages: List of message dicts with 'role' and 'content' keys\n"
          "    model: Optional model override\n"
          "    temperature: Optional sampling temperature (0.0 to 2.0)\n"
          "    max_tokens: Optional max tokens to generate\n" BW_OPTIONS_DOC
          "    stream_options: {'include_usage': True} asks for the usage on a last chunk\n\n"
          "Returns:\n"
          "    An async iterator of completion chunks; a delta's tool_calls and refusal,\n"
          "    a choice's logprobs, a chunk's usage and system_fingerprint appear when the\n"
          "    server sends them\n\n"
          "Example:\n"
          "    >>> async for chunk in await client.complete_stream(\n"
          "    ...         [{\"role\": \"user\", \"content\": \"Hello!\"}]):\n"
          "    ...     content = chunk[\"choices\"][0][\"delta\"][\"content\"]\n"
          "    ...     if content:\n"
          "    ...         print(content, end=\"\")")
      .method<&complete_with_retry<C>>(BW_RETRY_DOC(
          "Create a chat completion with automatic retry on transient errors (async).", ""))
      .prop<&model_of<C>>("model", "Get the configured model name.")
      .prop<&base_url_of<C>>("base_url", "Get the base URL.")
      .make();
}

// These namespace-scope objects are constructed during this file's static initialization; each
// pairs a class name with the function that builds its type object.
Registrar reg_client("WickClient", make_client_type);
Registrar reg_async_client("AsyncWickClient", make_async_client_type);

}  // namespace
}  // namespace bw::py
