/*
 * Builds the request headers and body metadata for a model-server call, and turns transport
 * failures and non-2xx answers into WickError values. build_headers relies on set_header so that
 * each default header overwrites an earlier one in place. extract_api_error reads the server's own
 * message through error_message before it picks an error kind from the status.
 */
#include "client/transport_helpers.h"

#include <fmt/format.h>

#include "text/ascii.h"
#include "types/json_reader.h"

namespace bw {
namespace {

// The final true asks simdjson to copy the body into a padded buffer, because a string_view
// carries no padding. A parse failure, a missing field and a non-string message all fall through
// to the fixed text.
std::string error_message(std::string_view body) {
  wire::element root;
  if (wire::thread_parser().parse(body.data(), body.size(), true).get(root) == simdjson::SUCCESS) {
    std::string_view msg;
    if (root["error"]["message"].get_string().get(msg) == simdjson::SUCCESS) {
      return std::string(msg);
    }
  }
  return "Unknown error";
}

}  // namespace

// The first case-insensitive match takes the new spelling and the new value and keeps its
// position. Setting "content-type" over "Content-Type" leaves one entry, spelled "content-type",
// where the old one stood.
void set_header(http::Headers& headers, std::string name, std::string value) {
  for (auto& [n, v] : headers) {
    if (text::equals_ignore_case(n, name)) {
      n = std::move(name);
      v = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::move(name), std::move(value));
}

// The bearer value is checked before any header is built, and the error carries only the checker's
// reason. The defaults go in after the two fixed headers, so a default named "authorization"
// replaces the bearer header.
std::expected<http::Headers, WickError> build_headers(const WickConfig& config) {
  if (!config.api_key) return std::unexpected(WickError::config("API key not configured"));
  std::string bearer = "Bearer " + *config.api_key;
  if (auto bad = http::check_header_value(bearer)) {
    return std::unexpected(WickError::config("Invalid API key: " + *bad));
  }
  http::Headers headers;
  headers.reserve(2 + config.default_headers.size());
  headers.emplace_back("Authorization", std::move(bearer));
  headers.emplace_back("Content-Type", "application/json");
  for (const auto& [name, value] : config.default_headers) {
    if (auto bad = http::check_header_name(name)) {
      return std::unexpected(
          WickError::config(fmt::format("Invalid default header name '{}': {}", name, *bad)));
    }
    if (auto bad = http::check_header_value(value)) {
      return std::unexpected(
          WickError::config(fmt::format("Invalid default header value for '{}': {}", name, *bad)));
    }
    set_header(headers, name, value);
  }
  return headers;
}

// A missing "metadata" member is first added as an empty object. try_emplace then fills only the
// keys the request lacks.
Json merge_default_metadata(Json body, const WickConfig& config) {
  if (config.default_metadata.empty() || !body.is_object()) return body;
  auto& members = body.as_object();
  auto it = members.find("metadata");
  if (it == members.end()) it = members.emplace("metadata", Json::object()).first;
  if (!it->second.is_object()) return body;
  auto& metadata = it->second.as_object();
  for (const auto& [k, v] : config.default_metadata) metadata.try_emplace(k, v);
  return body;
}

WickError extract_api_error(long status, std::string_view body) {
  std::string message = error_message(body);
  // Any other status, such as 403 or 500, becomes Api and carries the status number.
  switch (status) {
    case 400: return WickError::invalid_request(std::move(message));
    case 401: return WickError::authentication(std::move(message));
    case 404: return WickError::model_not_found(std::move(message));
    case 429: return WickError::rate_limited(std::move(message));
    default:
      return WickError::api(static_cast<uint16_t>(status), std::move(message));
  }
}

WickError from_http_error(const http::Error& error) {
  // Only a connection failure gets the prefix; every other non-timeout kind passes the transport
  // text through unchanged.
  switch (error.kind) {
    case http::ErrorKind::kTimeout: return WickError::timeout(error.message);
    case http::ErrorKind::kConnect:
      return WickError::network("Failed to connect: " + error.message);
    default: return WickError::network(error.message);
  }
}

WickError decode_error(std::string_view parse_error) {
  return WickError::network(fmt::format("error decoding response body: {}", parse_error));
}

}  // namespace bw
