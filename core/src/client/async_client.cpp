#include "client/async_client.h"

#include <algorithm>

#include <fmt/format.h>

#include "client/transport_helpers.h"
#include "telemetry/exporter.h"
#include "telemetry/span_context.h"
#include "text/ascii.h"

namespace bw {
namespace {

// Embeddings answers run to megabytes (thousands of numbers per input), read faster through
// a larger receive buffer than the small default that suits chat answers.
constexpr long kLargeBodyBuffer = 16 * 1024;

// Unused capacity of a request body worth a copy to give back.
constexpr size_t kMaxBodySlack = 4096;

// Very large limits are capped well below the point where the engine's deadline arithmetic
// could overflow. Zero never reaches the HTTP layer (it would read it as "no limit").
std::chrono::milliseconds http_timeout(uint64_t secs) {
  constexpr uint64_t kMaxSecs = uint64_t{1} << 32;  // ~136 years
  return std::chrono::milliseconds(std::min(secs, kMaxSecs) * 1000);
}

// A zero time limit expires before anything is sent, so every request fails with Timeout.
std::expected<http::Request, WickError> start_request(const WickConfig& config,
                                                      const char* method, std::string url) {
  auto headers = build_headers(config);
  if (!headers) return std::unexpected(std::move(headers.error()));
  if (config.timeout_secs == 0) {
    return std::unexpected(
        WickError::timeout("Operation timed out after 0 milliseconds with 0 bytes received"));
  }
  http::Request req;
  req.method = method;
  req.url = std::move(url);
  req.headers = std::move(*headers);
  // Read while the request is built, on the thread of the call: the span the caller is in.
  // With export off this is one relaxed load.
  if (telemetry::export_enabled()) {
    if (auto parent = telemetry::current_traceparent()) {
      std::erase_if(req.headers, [](const auto& h) {
        return text::equals_ignore_case(h.first, "traceparent");
      });
      req.headers.emplace_back("traceparent", std::move(*parent));
    }
  }
  return req;
}

using HttpOutcome = std::expected<http::Response, http::Error>;

// The body of a 2xx response, or the error for a transport failure or any other status.
std::expected<std::string, WickError> body_of(HttpOutcome response) {
  if (!response) return std::unexpected(from_http_error(response.error()));
  if (response->status < 200 || response->status > 299) {
    return std::unexpected(extract_api_error(*response));
  }
  return std::move(response->body);
}

template <class T, class Parse>
std::expected<T, WickError> parsed(HttpOutcome response, Parse& parse) {
  auto body = body_of(std::move(response));
  if (!body) return std::unexpected(std::move(body.error()));
  auto value = parse(*body);
  if (!value) return std::unexpected(decode_error(value.error()));
  return std::move(*value);
}

// The one coroutine frame a call keeps while its request is in flight, so everything that
// is not needed across the wait (the request, the parsed result's temporaries) lives in plain
// functions around it. The HTTP task owns the transfer and the client state it uses.
template <class T, class Parse>
rt::Task<std::expected<T, WickError>> exchange(rt::Task<HttpOutcome> sending, Parse parse) {
  HttpOutcome response = co_await std::move(sending);
  co_return parsed<T>(std::move(response), parse);
}

template <class T>
rt::Task<std::expected<T, WickError>> failed(WickError error) {
  co_return std::unexpected(std::move(error));
}

template <class T, class Parse>
Here<T> here(http::Client& http, std::expected<http::Request, WickError> request,
             http::Interrupt interrupt, Parse parse) {
  if (!request) return std::expected<T, WickError>(std::unexpected(std::move(request.error())));
  if (auto outcome = http.send_here(*request, interrupt)) {
    return parsed<T>(std::move(*outcome), parse);
  }
  return exchange<T>(http.send(std::move(*request)), std::move(parse));
}

auto parse_chat = [](std::string& b) { return parse_chat_completion(b); };
auto parse_embeddings = [](std::string& b) { return parse_embedding_response(b); };
auto parse_models = [](std::string& b) { return parse_model_list(b); };

// The coroutine frame holds a plain function pointer: no closure to keep alongside.
template <class T>
rt::Task<std::expected<T, WickError>> finished(rt::Task<HttpOutcome> sending,
                                               AsyncWickClient::Result<T> result) {
  HttpOutcome response = co_await std::move(sending);
  co_return result(std::move(response));
}

}  // namespace

std::expected<ChatCompletion, WickError> AsyncWickClient::chat_result(HttpOutcome outcome) {
  return parsed<ChatCompletion>(std::move(outcome), parse_chat);
}

std::expected<EmbeddingResponse, WickError> AsyncWickClient::embeddings_result(
    HttpOutcome outcome) {
  return parsed<EmbeddingResponse>(std::move(outcome), parse_embeddings);
}

std::expected<ModelList, WickError> AsyncWickClient::models_result(HttpOutcome outcome) {
  return parsed<ModelList>(std::move(outcome), parse_models);
}

template <class T>
rt::Task<std::expected<T, WickError>> AsyncWickClient::send_call(
    std::expected<http::Request, WickError> request, Result<T> result,
    http::Redirects redirects) const {
  if (!request) return failed<T>(std::move(request.error()));
  return finished<T>(http_->send(std::move(*request), std::move(redirects)), result);
}

template rt::Task<std::expected<ChatCompletion, WickError>> AsyncWickClient::send_call(
    std::expected<http::Request, WickError>, Result<ChatCompletion>, http::Redirects) const;
template rt::Task<std::expected<EmbeddingResponse, WickError>> AsyncWickClient::send_call(
    std::expected<http::Request, WickError>, Result<EmbeddingResponse>, http::Redirects) const;
template rt::Task<std::expected<ModelList, WickError>> AsyncWickClient::send_call(
    std::expected<http::Request, WickError>, Result<ModelList>, http::Redirects) const;

std::expected<http::Request, WickError> AsyncWickClient::embeddings_post(
    const EmbeddingRequest& request) const {
  auto req = post_request("/embeddings", to_json(request));
  if (req) req->receive_buffer = kLargeBodyBuffer;
  return req;
}

std::expected<http::Request, WickError> AsyncWickClient::models_get() const {
  return get_request("/models");
}

std::expected<AsyncWickClient, WickError> AsyncWickClient::with_config(WickConfig config) {
  http::ClientOptions options = http::ClientOptions::from_env();
  options.timeout = http_timeout(config.timeout_secs);
  auto http = http::Client::create(std::move(options));
  if (!http) return std::unexpected(WickError::internal("Failed to build HTTP client"));
  return AsyncWickClient(std::make_shared<const WickConfig>(std::move(config)), std::move(*http));
}

std::string AsyncWickClient::url(std::string_view path) const {
  std::string u;
  u.reserve(config_->base_url.size() + path.size());
  u += config_->base_url;
  u += path;
  return u;
}

std::expected<http::Request, WickError> AsyncWickClient::post_request(std::string_view path,
                                                                      Json body) const {
  auto req = start_request(*config_, "POST", url(path));
  if (!req) return req;
  merge_default_metadata(std::move(body), *config_).dump_to(req->body);
  // The text grew by doubling and is held until the answer arrives: up to half of a long
  // prompt's allocation would be slack for all that time.
  if (req->body.capacity() - req->body.size() > kMaxBodySlack) req->body.shrink_to_fit();
  return req;
}

std::expected<http::Request, WickError> AsyncWickClient::chat_post(
    const ChatCompletionRequest& request) const {
  auto req = post_request("/chat/completions", to_json(request));
  if (!req) return req;
  for (const auto& [name, value] : request.extra_headers) {
    // Callers check these up front; a bad one must still never reach the wire.
    if (auto bad = http::check_header_name(name)) {
      return std::unexpected(
          WickError::config(fmt::format("Invalid extra header name '{}': {}", name, *bad)));
    }
    if (auto bad = http::check_header_value(value)) {
      return std::unexpected(
          WickError::config(fmt::format("Invalid extra header value for '{}': {}", name, *bad)));
    }
    set_header(req->headers, name, value);
  }
  return req;
}

std::expected<http::Request, WickError> AsyncWickClient::get_request(std::string_view path) const {
  return start_request(*config_, "GET", url(path));
}

rt::Task<std::expected<std::string, WickError>> AsyncWickClient::send(http::Request request) const {
  return exchange<std::string>(http_->send(std::move(request)),
                               [](std::string& b) -> std::expected<std::string, std::string> {
                                 return std::move(b);
                               });
}

rt::Task<std::expected<ChatCompletion, WickError>> AsyncWickClient::chat_completions(
    ChatCompletionRequest request) const {
  return send_call<ChatCompletion>(chat_post(request), chat_result);
}

Here<ChatCompletion> AsyncWickClient::chat_completions_here(ChatCompletionRequest request,
                                                            http::Interrupt interrupt) const {
  return here<ChatCompletion>(*http_, chat_post(request), interrupt, parse_chat);
}

Here<EmbeddingResponse> AsyncWickClient::embeddings_here(EmbeddingRequest request,
                                                         http::Interrupt interrupt) const {
  return here<EmbeddingResponse>(*http_, embeddings_post(request), interrupt, parse_embeddings);
}

Here<ModelList> AsyncWickClient::list_models_here(http::Interrupt interrupt) const {
  return here<ModelList>(*http_, models_get(), interrupt, parse_models);
}

rt::Task<std::expected<EmbeddingResponse, WickError>> AsyncWickClient::embeddings(
    EmbeddingRequest request) const {
  return send_call<EmbeddingResponse>(embeddings_post(request), embeddings_result);
}

rt::Task<std::expected<ModelList, WickError>> AsyncWickClient::list_models() const {
  return send_call<ModelList>(models_get(), models_result);
}

}  // namespace bw
