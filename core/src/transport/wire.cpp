/*
 * Implements the plain-HTTP pieces used by exchanges that bypass curl: whether a URL can take that
 * path and which host, port and target it leads to, whether a proxy applies, the request's
 * HTTP/1.1 bytes, the request a redirect leads to, and an incremental response parser. plain_route
 * and uses_proxy decide the path, request_bytes gives what is written to the socket, and
 * redirected builds the next request from an answer. ResponseParser is fed arriving bytes through
 * feed(), which alternates between feed_head and feed_body until the answer is done or has failed,
 * and is told of a closed connection through end_of_input(). Its error texts follow curl's.
 */
#include "transport/wire.h"

#include <charconv>

#include <fmt/format.h>

#include "text/ascii.h"

namespace bw::http::wire {
namespace {

// Only lower-case letters are accepted, so plain_route refuses a host written with capitals.
bool is_host_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
}

bool is_ipv6_char(char c) { return text::hex_value(c) >= 0 || c == ':' || c == '.'; }


template <class Int>
bool parse_decimal(std::string_view s, Int& out) {
  if (s.empty()) return false;
  // The whole string must be consumed and in range: "80x" and, for an unsigned target, "-1" both
  // fail.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

// Tokens of a header value separated by commas, trimmed.
template <class F>
void for_each_token(std::string_view value, F&& f) {
  // Empty tokens are skipped: "gzip, , chunked" calls f with "gzip" and then "chunked".
  while (!value.empty()) {
    size_t comma = value.find(',');
    std::string_view token = text::trim_ascii(value.substr(0, comma));
    if (!token.empty()) f(token);
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
}

}  // namespace

// The host is stored without an IPv6 literal's brackets, so [::1] on port 80 gives "::1:80".
std::string Route::key() const { return fmt::format("{}:{}", host, port); }

std::optional<Route> plain_route(std::string_view url) {
  for (unsigned char c : url) {
    // Any space, control or non-ASCII byte refuses the URL, so no escaping is needed when the
    // request line is written.
    if (c <= 0x20 || c >= 0x7f) return std::nullopt;
  }
  size_t sep = url.find("://");
  // Only "http", in any case; https and other schemes give nullopt.
  if (sep == std::string_view::npos || !text::equals_ignore_case(url.substr(0, sep), "http")) {
    return std::nullopt;
  }
  std::string_view rest = url.substr(sep + 3);
  size_t auth_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, auth_end);
  std::string_view tail = auth_end == std::string_view::npos ? "" : rest.substr(auth_end);
  // A URL carrying user information is refused.
  if (authority.find('@') != std::string_view::npos) return std::nullopt;

  Route route;
  std::string_view host, port;
  if (authority.starts_with('[')) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
      if (port.empty()) return std::nullopt;
    }
    if (host.empty()) return std::nullopt;
    for (char c : host) {
      if (!is_ipv6_char(c)) return std::nullopt;
    }
    route.ipv6_literal = true;
  } else {
    size_t colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) {
      port = authority.substr(colon + 1);
      if (port.empty()) return std::nullopt;
    }
    if (host.empty()) return std::nullopt;
    for (char c : host) {
      if (!is_host_char(c)) return std::nullopt;
    }
  }
  if (!port.empty()) {
    unsigned value = 0;
    // Five digits at most, checked before parsing: "000080" is refused although it reads as 80.
    if (port.size() > 5 || !parse_decimal(port, value) || value == 0 || value > 65535) {
      return std::nullopt;
    }
    route.port = static_cast<uint16_t>(value);
    route.explicit_port = route.port != 80;
  }
  route.host = std::string(host);

  // The fragment is never sent. Dot segments would be resolved by curl: leave those to it.
  std::string_view target = tail.substr(0, tail.find('#'));
  std::string_view path = target.substr(0, target.find('?'));
  // Any segment starting with a dot is refused too, such as /.well-known.
  if (path.find("/.") != std::string_view::npos) return std::nullopt;
  if (target.empty() || target.front() == '?') route.target = "/";
  route.target += target;
  return route;
}

bool uses_proxy(const ProxySettings& proxy, std::string_view url, std::string_view host) {
  if (proxy.for_url(url).empty()) return false;
  std::string_view list = text::trim_ascii(proxy.no_proxy);
  // "*" exempts every host.
  if (list == "*") return false;
  bool matched = false;
  for_each_token(list, [&](std::string_view entry) {
    // An entry with a '/', such as a CIDR range, is passed over and exempts no host.
    if (matched || entry.find('/') != std::string_view::npos) return;
    while (entry.starts_with('.')) entry.remove_prefix(1);
    if (entry.starts_with('[') && entry.ends_with(']')) entry = entry.substr(1, entry.size() - 2);
    if (entry.empty()) return;
    if (text::equals_ignore_case(host, entry)) {
      matched = true;
    } else if (host.size() > entry.size() && host[host.size() - entry.size() - 1] == '.' &&
               text::equals_ignore_case(host.substr(host.size() - entry.size()), entry)) {
      matched = true;
    }
  });
  // True means the request goes through the proxy.
  return !matched;
}

bool sends_body(const Request& request) {
  const std::string& m = request.method;
  // The same rule as Transfer::setup, so both paths agree on whether a body is sent.
  return !request.body.empty() || m == "POST" || m == "PUT" || m == "PATCH";
}

std::string request_bytes(const Request& request, const Route& route,
                          std::string_view user_agent) {
  // HEAD never sends a body, even when the request carries one.
  const bool body = sends_body(request) && request.method != "HEAD";
  // Only a reservation: 64 bytes roughly cover the fixed text, and each header adds 4 for ": " and
  // the line end.
  size_t size = request.method.size() + route.target.size() + route.host.size() + 64 +
                user_agent.size() + (body ? request.body.size() : 0);
  for (const auto& [n, v] : request.headers) size += n.size() + v.size() + 4;
  std::string out;
  out.reserve(size);
  auto line = [&out](std::string_view name, std::string_view value) {
    out += name;
    // An empty value is written as "Name:" with no space.
    out += value.empty() ? ":" : ": ";
    out += value;
    out += "\r\n";
  };
  out += request.method;
  out += ' ';
  out += route.target;
  out += " HTTP/1.1\r\n";
  // A caller-supplied Host header replaces the generated one.
  if (!find_header(request.headers, "Host").has_value()) {
    out += "Host: ";
    if (route.ipv6_literal) out += '[';
    out += route.host;
    if (route.ipv6_literal) out += ']';
    if (route.explicit_port) fmt::format_to(std::back_inserter(out), ":{}", route.port);
    out += "\r\n";
  }
  if (!user_agent.empty() && !find_header(request.headers, "User-Agent").has_value()) {
    line("User-Agent", user_agent);
  }
  if (!find_header(request.headers, "Accept").has_value()) out += "Accept: */*\r\n";
  for (const auto& [n, v] : request.headers) line(n, v);
  // A caller-supplied Content-Length is sent as given, not checked against the body.
  if (body && !find_header(request.headers, "Content-Length").has_value()) {
    fmt::format_to(std::back_inserter(out), "Content-Length: {}\r\n", request.body.size());
  }
  out += "\r\n";
  if (body) out += request.body;
  return out;
}

namespace {

// "scheme://authority" of a URL, or empty.
std::string_view origin_of(std::string_view url) {
  size_t sep = url.find("://");
  if (sep == std::string_view::npos) return {};
  size_t end = url.find_first_of("/?#", sep + 3);
  return url.substr(0, end);
}

bool has_scheme(std::string_view ref) {
  size_t colon = ref.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  for (char c : ref.substr(0, colon)) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '+' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

std::string resolve_reference(std::string_view base, std::string_view ref) {
  if (has_scheme(ref)) return std::string(ref);
  std::string_view origin = origin_of(base);
  if (ref.starts_with("//")) {
    return std::string(base.substr(0, base.find("://") + 1)) + std::string(ref);
  }
  if (ref.starts_with('/')) return std::string(origin) + std::string(ref);
  std::string_view path = base.substr(origin.size());
  path = path.substr(0, path.find_first_of("?#"));
  // A query-only reference keeps the base path and replaces its query.
  if (ref.starts_with('?')) return std::string(origin) + std::string(path) + std::string(ref);
  std::string_view dir = path.substr(0, path.rfind('/') + 1);
  if (dir.empty()) dir = "/";
  return std::string(origin) + std::string(dir) + std::string(ref);
}

// Scheme, host and port of a URL, lower-cased, with the default port filled in.
std::string authority_key(std::string_view url) {
  std::string_view origin = origin_of(url);
  std::string key;
  for (char c : origin) key.push_back(text::ascii_lower(c));
  size_t sep = key.find("://");
  if (sep == std::string::npos) return key;
  if (key.find('@') != std::string::npos) key.erase(sep + 3, key.find('@') - sep - 2);
  bool has_port = key.rfind(':') > sep && key.back() != ']';
  if (!has_port) key += key.starts_with("https") ? ":443" : ":80";
  return key;
}

}  // namespace

std::optional<Request> redirected(const Request& request, const Response& answer,
                                  std::string_view first_url) {
  auto location = answer.header("Location");
  // A missing or blank Location leaves nothing to follow.
  if (!location || text::trim_ascii(*location).empty()) return std::nullopt;
  Request next;
  next.url = resolve_reference(request.url, text::trim_ascii(*location));
  next.timeout = request.timeout;
  next.receive_buffer = request.receive_buffer;
  const long status = answer.status;
  // 303 turns any method but HEAD into GET; 301 and 302 do so only for POST; 307 and 308 keep
  // method and body. A POST answered 302 goes on as a bodiless GET, a PUT answered 302 stays a PUT
  // with its body.
  const bool to_get = request.method != "HEAD" &&
                      (status == 303 || ((status == 301 || status == 302) &&
                                         request.method == "POST"));
  next.method = to_get ? "GET" : request.method;
  if (!to_get) next.body = request.body;
  const bool same_site = authority_key(next.url) == authority_key(first_url);
  for (const auto& h : request.headers) {
    if (!same_site && (text::equals_ignore_case(h.first, "Authorization") ||
                       text::equals_ignore_case(h.first, "Cookie"))) {
      continue;
    }
    next.headers.push_back(h);
  }
  return next;
}

// ---- the response ----

void ResponseParser::fail(ErrorKind kind, std::string message) {
  state_ = State::kFailed;
  error_ = Error{kind, std::move(message)};
}

void ResponseParser::finish() {
  state_ = State::kDone;
  // An answer read until the connection closed leaves no connection to reuse.
  if (until_close_) keep_alive_ = false;
}

size_t ResponseParser::feed(std::string_view data) {
  size_t used = 0;
  // Bytes after the header block in the same input go to the body; anything past the end of the
  // answer is left unused, and the returned count shows it.
  while (used < data.size() && (state_ == State::kHead || state_ == State::kBody)) {
    // Lets end_of_input tell an empty reply from a cut-off one.
    if (!data.empty()) started_ = true;
    std::string_view rest = data.substr(used);
    used += state_ == State::kHead ? feed_head(rest) : feed_body(rest);
  }
  // A body-less answer completes with its header block.
  return used;
}

std::optional<std::string_view> ResponseParser::next_line(std::string_view data, size_t& used) {
  size_t lf = data.find('\n', used);
  if (lf == std::string_view::npos) {
    // A partial line is kept in line_ across calls, and the returned view may point into line_, so
    // line_ is cleared only after the line has been used.
    line_.append(data.substr(used));
    used = data.size();
    return std::nullopt;
  }
  std::string_view line = data.substr(used, lf - used);
  if (!line_.empty()) {
    line_.append(line);
    line = line_;
  }
  // Both CRLF and a bare LF end a line.
  if (line.ends_with('\r')) line.remove_suffix(1);
  used = lf + 1;
  return line;
}

size_t ResponseParser::feed_head(std::string_view data) {
  size_t used = 0;
  while (used < data.size() && state_ == State::kHead) {
    const size_t from = used;
    auto line = next_line(data, used);
    // Counts partial lines and line ends too, for every interim answer since the last reset in
    // head_done.
    head_bytes_ += used - from;
    if (head_bytes_ > kMaxHead) {
      fail(ErrorKind::kNetwork, fmt::format("Too large response headers: {} > {}", head_bytes_,
                                            kMaxHead));
      return used;
    }
    if (!line) return used;
    bool ok = take_line(*line);
    line_.clear();
    if (!ok) return used;
  }
  return used;
}

bool ResponseParser::take_line(std::string_view line) {
  // Status 0 means no status line yet, also after an interim answer.
  if (response_.status == 0) return status_line(line);
  if (line.empty()) return head_done();
  return header_line(line);
}

bool ResponseParser::status_line(std::string_view line) {
  // "HTTP/1.1 200 OK"; curl reads anything else as an HTTP/0.9 answer, which it refuses.
  if (!line.starts_with("HTTP/")) {
    fail(ErrorKind::kInvalidRequest, "Received HTTP/0.9 when not allowed");
    return false;
  }
  // The text between "HTTP/" and the first space: "HTTP/1.1 200 OK" gives "1.1", "HTTP/2 200"
  // gives "2".
  std::string_view version = line.substr(5, line.find(' ') - 5);
  if (version == "1.1") {
    http10_ = false;
  } else if (version == "1.0") {
    http10_ = true;
  } else {
    fail(ErrorKind::kInvalidRequest, version.starts_with("1.")
                                         ? "Unsupported HTTP/1 subversion in response"
                                         : "Unsupported HTTP version in response");
    return false;
  }
  std::string_view rest = line.substr(5 + version.size());
  if (rest.size() < 4 || rest[0] != ' ') {
    fail(ErrorKind::kNetwork, "Weird server reply");
    return false;
  }
  std::string_view code = rest.substr(1, 3);
  int status = 0;
  // The rest must be " NNN", optionally followed by a space: "HTTP/1.1 200" is accepted, "HTTP/1.1
  // 2000" is not.
  if (!parse_decimal(code, status) || status < 100 || (rest.size() > 4 && rest[4] != ' ')) {
    fail(ErrorKind::kNetwork, "Weird server reply");
    return false;
  }
  response_.status = status;
  response_.headers.clear();
  // Reset for each status line, since an interim answer may precede the final one; HTTP/1.0 starts
  // as closing and 1.1 as keep-alive.
  keep_alive_ = !http10_;
  chunked_ = false;
  content_length_ = -1;
  return true;
}

bool ResponseParser::header_line(std::string_view line) {
  std::string_view content = text::trim_ascii(line);
  // Leading whitespace on the raw line marks a continuation; one with no header before it is
  // dropped.
  if ((line.front() == ' ' || line.front() == '\t')) {
    if (!response_.headers.empty()) {
      auto& value = response_.headers.back().second;  // obsolete line folding
      value.push_back(' ');
      value.append(content);
    }
    return true;
  }
  size_t colon = content.find(':');
  if (colon == std::string_view::npos) return true;  // curl ignores such a line too
  std::string_view name = text::trim_ascii(content.substr(0, colon));
  std::string_view value = text::trim_ascii(content.substr(colon + 1));
  if (text::equals_ignore_case(name, "Content-Length")) {
    int64_t length = 0;
    // A repeated Content-Length must be equal: 10 and 10 pass, 10 and 12 fail.
    if (!parse_decimal(value, length) || length < 0 ||
        (content_length_ >= 0 && content_length_ != length)) {
      fail(ErrorKind::kNetwork, "Invalid Content-Length: value");
      return false;
    }
    content_length_ = length;
  } else if (text::equals_ignore_case(name, "Transfer-Encoding")) {
    chunked_ = false;
    // The last coding decides: "chunked" is chunked, "chunked, gzip" is not.
    for_each_token(value, [this](std::string_view coding) {
      chunked_ = text::equals_ignore_case(coding, "chunked");
    });
  } else if (text::equals_ignore_case(name, "Connection")) {
    for_each_token(value, [this](std::string_view option) {
      if (text::equals_ignore_case(option, "close")) keep_alive_ = false;
      // Later options override earlier ones on HTTP/1.0: "close, keep-alive" keeps the connection,
      // while on 1.1 a "close" always stands.
      if (http10_ && text::equals_ignore_case(option, "keep-alive")) keep_alive_ = true;
    });
  }
  // Every header is kept, including those interpreted above.
  response_.headers.emplace_back(std::string(name), std::string(value));
  return true;
}

bool ResponseParser::head_done() {
  const long status = response_.status;
  if (status < 200 && status != 101) {
    // An interim answer (100 Continue, 103 Early Hints): the real one follows.
    response_.status = 0;
    response_.headers.clear();
    // Each answer gets the whole head limit of its own.
    head_bytes_ = 0;
    return true;
  }
  if (status == 101) {
    fail(ErrorKind::kNetwork, "Weird server reply");  // nothing asked to switch protocols
    return false;
  }
  // Only flagged: the body is still read, so the connection can be reused.
  redirect_ = status >= 300 && status < 400 && status != 304 &&
              response_.header("Location").has_value();
  // HEAD, 204 and 304 answers have no body whatever their Content-Length says.
  if (head_request_ || status == 204 || status == 304) {
    finish();
    return true;
  }
  // Chunked encoding takes precedence over Content-Length.
  if (chunked_) {
    chunk_ = Chunk::kSize;
    state_ = State::kBody;
  } else if (content_length_ >= 0) {
    remaining_ = static_cast<uint64_t>(content_length_);
    if (remaining_ == 0) {
      finish();
      return true;
    }
    // Reserve what the server announced, within reason: a lying header must not make us
    // allocate gigabytes before a byte of the body has arrived.
    constexpr uint64_t kMaxReserve = 64 * 1024 * 1024;
    response_.body.reserve(static_cast<size_t>(std::min(remaining_, kMaxReserve)));
    state_ = State::kBody;
  } else {
    // Without either, the body runs until the server closes.
    until_close_ = true;
    keep_alive_ = false;
    state_ = State::kBody;
  }
  return true;
}

size_t ResponseParser::feed_body(std::string_view data) {
  std::string& body = response_.body;
  if (until_close_) {
    body.append(data);
    body_received_ += data.size();
    return data.size();
  }
  if (!chunked_) {
    // Bytes past the announced length are not taken, and finish() makes feed() stop.
    size_t n = static_cast<size_t>(std::min<uint64_t>(remaining_, data.size()));
    body.append(data.substr(0, n));
    remaining_ -= n;
    body_received_ += n;
    if (remaining_ == 0) finish();
    return n;
  }
  size_t used = 0;
  while (used < data.size() && state_ == State::kBody) {
    if (chunk_ == Chunk::kData) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(remaining_, data.size() - used));
      body.append(data.substr(used, n));
      used += n;
      remaining_ -= n;
      body_received_ += n;
      // The line end after a chunk's data is checked as a line of its own in kDataEnd.
      if (remaining_ == 0) chunk_ = Chunk::kDataEnd;
      continue;
    }
    auto next = next_line(data, used);
    if (!next) {
      // An unfinished line over 16 KiB fails the answer rather than growing line_ without limit.
      if (line_.size() > 16 * 1024) {
        fail(ErrorKind::kNetwork, "Illegal or missing hexadecimal sequence in chunked-encoding");
      }
      return used;
    }
    std::string_view line = *next;
    switch (chunk_) {
      case Chunk::kSize: {
        std::string_view digits = text::trim_ascii(line.substr(0, line.find(';')));
        uint64_t size = 0;
        // At most 16 hex digits, so the size fits in 64 bits; extensions after ';' are ignored:
        // "1a;x=y" gives 26.
        bool ok = !digits.empty() && digits.size() <= 16;
        for (char c : digits) {
          int v = text::hex_value(c);
          if (v < 0) ok = false;
          size = size * 16 + static_cast<uint64_t>(v < 0 ? 0 : v);
        }
        if (!ok) {
          fail(ErrorKind::kNetwork, "Illegal or missing hexadecimal sequence in chunked-encoding");
          break;
        }
        remaining_ = size;
        chunk_ = size == 0 ? Chunk::kTrailer : Chunk::kData;
        break;
      }
      case Chunk::kDataEnd:
        if (!line.empty()) {
          fail(ErrorKind::kNetwork, "Malformed encoding found in chunked-encoding");
          break;
        }
        chunk_ = Chunk::kSize;
        break;
      case Chunk::kTrailer:
        // Trailer lines are consumed until the empty line that ends the answer.
        if (line.empty()) finish();  // trailer fields, if any, are not reported
        break;
      case Chunk::kData:
        break;
    }
    // Cleared after each complete line, which may have been a view into line_.
    line_.clear();
  }
  return used;
}

void ResponseParser::end_of_input() {
  // A body read until close is complete once the connection closes.
  if (state_ == State::kBody && until_close_) {
    finish();
    return;
  }
  if (state_ == State::kDone || state_ == State::kFailed) return;
  // Nothing at all received gives curl's "Empty reply from server".
  if (!started_) {
    fail(ErrorKind::kNetwork, "Empty reply from server");
  } else if (state_ == State::kBody && !chunked_) {
    // A Content-Length of 100 with 40 bytes received gives "transfer closed with 60 bytes
    // remaining to read".
    fail(ErrorKind::kNetwork,
         fmt::format("transfer closed with {} bytes remaining to read", remaining_));
  } else if (state_ == State::kBody) {
    fail(ErrorKind::kNetwork, "transfer closed with outstanding read data remaining");
  } else {
    // Part of a header block: curl reports the connection as closed without an answer.
    fail(ErrorKind::kNetwork, "Empty reply from server");
  }
}

}  // namespace bw::http::wire
