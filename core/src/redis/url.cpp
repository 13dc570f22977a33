#include "redis/url.h"

#include <charconv>

#include "text/ascii.h"

namespace bw::redis {
namespace {

// Fails on empty text, trailing characters, a sign or an out-of-range value. For example, "70000"
// as uint16_t fails, and "-1" fails for any unsigned type.
template <class T>
std::optional<T> parse_number(std::string_view s) {
  T v{};
  if (s.empty()) return std::nullopt;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

std::optional<std::string> percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // Two characters must follow the '%': for "ab%4", i = 2 and i + 2 = 4 reaches the size, so
    // decoding fails.
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = text::hex_value(s[i + 1]), lo = text::hex_value(s[i + 2]);
    // A negative hex_value marks a character that is not a hex digit.
    if (hi < 0 || lo < 0) return std::nullopt;
    // For example, "%41" decodes to 4*16 + 1 = 65. Any byte value can result, including NUL.
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

std::string Endpoint::address() const {
  // A host containing ':' can only be IPv6, so its brackets are restored; for example, "::1" with
  // port 6379 gives "[::1]:6379".
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return h + ":" + std::to_string(port);
}

std::expected<Endpoint, std::string> parse_url(std::string_view url) {
  using Err = std::unexpected<std::string>;
  Endpoint ep;
  size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos)
    return Err("invalid Redis URL: expected redis:// or rediss://");
  std::string_view scheme = url.substr(0, scheme_end);
  // The scheme is compared case-insensitively, so "REDISS" also turns on TLS.
  if (text::equals_ignore_case(scheme, "rediss")) {
    ep.tls = true;
  } else if (!text::equals_ignore_case(scheme, "redis")) {
    return Err("invalid Redis URL: the scheme must be redis or rediss");
  }
  std::string_view rest = url.substr(scheme_end + 3);
  // Such a character is rejected anywhere after the scheme, including inside the password, so it
  // must be percent-encoded there.
  if (rest.find_first_of("?#") != std::string_view::npos)
    return Err("invalid Redis URL: query parameters and fragments are not supported");
  // The first '/' ends the authority, so a '/' in the password must be percent-encoded as well.
  size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path =
      slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);

  // The password may itself hold '@' when not encoded: the host starts after the last one.
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    authority = authority.substr(at + 1);
    // The user name ends at the first ':', so the password may contain ':' but the user name may
    // not.
    size_t colon = userinfo.find(':');
    if (colon == std::string_view::npos)
      return Err("invalid Redis URL: a user name needs a password (user:password@host)");
    auto user = percent_decode(userinfo.substr(0, colon));
    auto pass = percent_decode(userinfo.substr(colon + 1));
    if (!user || !pass)
      return Err("invalid Redis URL: bad percent-encoding in the user information");
    // An empty user name, as in ":pw@host", leaves username unset. An empty password, as in
    // "user:@host", still sets password to "".
    if (!user->empty()) ep.username = std::move(*user);
    ep.password = std::move(*pass);
  }

  std::string_view port_text;
  // For example, "[::1]:6380" gives host "::1" and port text "6380".
  if (!authority.empty() && authority[0] == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return Err("invalid Redis URL: unclosed '[' in the host");
    ep.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return Err("invalid Redis URL: unexpected text after the host");
      port_text = after.substr(1);
      if (port_text.empty()) return Err("invalid Redis URL: empty port");
    }
  } else {
    // The first ':' splits the host from the port, so "h:1:2" leaves the port text "1:2", which
    // parse_number rejects.
    size_t colon = authority.find(':');
    ep.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) {
      port_text = authority.substr(colon + 1);
      if (port_text.empty()) return Err("invalid Redis URL: empty port");
    }
  }
  if (ep.host.empty()) return Err("invalid Redis URL: no host");
  if (!port_text.empty()) {
    auto port = parse_number<uint16_t>(port_text);
    // Port 0 is rejected here, and "65536" already fails in parse_number.
    if (!port || *port == 0)
      return Err("invalid Redis URL: the port must be a number from 1 to 65535");
    ep.port = *port;
  }
  if (!path.empty()) {
    auto db = parse_number<uint32_t>(path);
    if (!db || *db > 2147483647u)
      return Err("invalid Redis URL: the path must be a database number");
    ep.db = *db;
  }
  return ep;
}

}  // namespace bw::redis
