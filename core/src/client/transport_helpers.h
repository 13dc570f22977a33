// The pieces of one model-server exchange that do not touch the network: request headers,
// default metadata, and the translation of transport failures and error responses into
// WickError. Shared by the plain, streamed and retried calls.
#pragma once

#include <expected>
#include <string_view>

#include "config/wick_config.h"
#include "error/wick_error.h"
#include "json/json.h"
#include "transport/http_client.h"

namespace bw {

// Authorization (bearer key), Content-Type, then the default headers, each replacing any
// earlier header of the same name (names compare case-insensitively). Fails with Config
// when there is no API key or a key, header name or value is unusable; the message never
// contains the key or a header value.
std::expected<http::Headers, WickError> build_headers(const WickConfig& config);

// Sets one header, replacing an earlier one of the same name (compared case-insensitively).
void set_header(http::Headers& headers, std::string name, std::string value);

// Fills gaps in the body's "metadata" object from the configured defaults; values already
// in the request win. A body that is not an object, or whose metadata is not an object, is
// returned as it is.
Json merge_default_metadata(Json body, const WickConfig& config);

// The error for a non-2xx response: the message is body.error.message when that is a
// string, else "Unknown error"; 400/401/404/429 get their own kinds, others are Api.
WickError extract_api_error(long status, std::string_view body);
inline WickError extract_api_error(const http::Response& response) {
  return extract_api_error(response.status, response.body);
}

// Timeout for a time-out, Network "Failed to connect: ..." for a connection failure,
// Network with the transport's text otherwise.
WickError from_http_error(const http::Error& error);

// A 2xx body that does not hold the expected JSON: reported as a body-decoding failure.
WickError decode_error(std::string_view parse_error);

}  // namespace bw
