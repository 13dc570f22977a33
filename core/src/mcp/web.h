// Small pure helpers of the HTTP-based transports: status texts and URL handling.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace bw::mcp {

// "404 Not Found"; a code without a standard reason gives "599 <unknown status code>".
std::string status_text(long status);

// The url without trailing slashes.
std::string_view strip_trailing_slashes(std::string_view url);

// `reference` resolved against `base` (an absolute http(s) URL): an absolute URL, a
// scheme-relative one, an absolute path, a query, or a path relative to the base's
// directory. Nothing when the result would leave the base's origin (scheme, host and port).
std::optional<std::string> resolve_same_origin(std::string_view base, std::string_view reference);

}  // namespace bw::mcp
