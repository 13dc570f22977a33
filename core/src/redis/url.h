// Redis connection settings read from a redis:// or rediss:// URL.
//
//   redis[s]://[[user]:password@]host[:port][/db]
//
// User and password are percent-decoded; an IPv6 host is written in brackets. Pure parsing,
// no I/O; tested directly.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace bw::redis {

struct Endpoint {
  std::string host;  // without brackets
  uint16_t port = 6379;
  bool tls = false;
  std::optional<std::string> username;
  std::optional<std::string> password;
  uint32_t db = 0;

  // "host:port" (IPv6 in brackets), for messages.
  std::string address() const;
};

// The error text never repeats the URL, which may hold a password.
std::expected<Endpoint, std::string> parse_url(std::string_view url);

// Percent-decodes `s`; nullopt when a '%' is not followed by two hex digits.
std::optional<std::string> percent_decode(std::string_view s);

}  // namespace bw::redis
