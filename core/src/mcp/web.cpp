/*
 * Helpers for the HTTP transports: turning a status code into "code reason" text, trimming
 * trailing slashes, and resolving a link against a base URL while keeping it on the base's origin.
 * `resolve_same_origin` builds a candidate URL by string joins and then re-parses it with `split`.
 * It accepts the result only when the scheme and authority match the base's. `split` returns views
 * into its input, so its parts live only as long as the string they came from.
 */
#include "mcp/web.h"

#include <cctype>

#include "text/ascii.h"

namespace bw::mcp {
namespace {

// Reason phrase for a known code, or a fixed placeholder for any other value, including negatives.
std::string_view reason(long status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "<unknown status code>";
  }
}

// Each field is a view into the URL given to `split`, so a Parts must not outlive that string.
struct Parts {
  std::string_view scheme;     // "http"
  std::string_view authority;  // "host:port"
  std::string_view path;       // "/a/b" (may be empty)
  std::string_view query;      // "?x=1" (may be empty); fragments are dropped
};

std::optional<Parts> split(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  for (char c : url.substr(0, sep)) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
      return std::nullopt;
    }
  }
  Parts p;
  p.scheme = url.substr(0, sep);
  std::string_view rest = url.substr(sep + 3);
  // The fragment is cut before the path search, so a '/' or '?' inside the fragment can't end the
  // authority.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  size_t end = rest.find_first_of("/?");
  p.authority = rest.substr(0, end);
  if (end == std::string_view::npos) return p;
  rest = rest.substr(end);
  size_t q = rest.find('?');
  p.path = rest.substr(0, q);
  if (q != std::string_view::npos) p.query = rest.substr(q);
  return p;
}

}  // namespace

// Joins the number and its reason with one space, so an unknown 599 reads "599 <unknown status
// code>".
std::string status_text(long status) {
  return std::to_string(status) + " " + std::string(reason(status));
}

std::string_view strip_trailing_slashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return url;
}

// An unparsable base or an empty reference yields nothing. The other cases are tried in order:
// absolute, scheme-relative, absolute path, query-only, then relative.
std::optional<std::string> resolve_same_origin(std::string_view base, std::string_view reference) {
  auto b = split(base);
  if (!b || reference.empty()) return std::nullopt;
  std::string origin = std::string(b->scheme) + "://" + std::string(b->authority);
  std::string out;
  if (reference.find("://") != std::string_view::npos &&
      reference.find("://") < reference.find_first_of("/?#")) {
    out = std::string(reference);
  } else if (reference.starts_with("//")) {
    out = std::string(b->scheme) + ":" + std::string(reference);
  } else if (reference.front() == '/') {
    out = origin + std::string(reference);
  } else if (reference.front() == '?') {
    out = origin + std::string(b->path) + std::string(reference);
  } else {
    // For path "/a/b" the directory is "/a/", so "c" resolves to "/a/c". For an empty path, rfind
    // gives npos and npos+1 wraps to 0, so the directory is empty and "/" is used.
    std::string_view dir = b->path.substr(0, b->path.rfind('/') + 1);
    out = origin + (dir.empty() ? std::string("/") : std::string(dir)) + std::string(reference);
  }
  auto r = split(out);
  if (!r || !text::equals_ignore_case(r->scheme, b->scheme) ||
      !text::equals_ignore_case(r->authority, b->authority)) {
    return std::nullopt;
  }
  return out;
}

}  // namespace bw::mcp
