// Session records: plain values that the session store copies in and out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "text/clock.h"

namespace bw {

struct SessionMessage {
  std::string role;
  std::string content;
  std::optional<std::string> agent;

  static SessionMessage make(std::string role, std::string content) {
    return {std::move(role), std::move(content), std::nullopt};
  }
};

struct Session {
  std::string id;
  std::vector<SessionMessage> history;
  uint64_t created_at = 0;
  uint64_t updated_at = 0;
  // nullopt means the session never expires.
  std::optional<uint64_t> expires_at;

  static Session make(std::string id) {
    uint64_t now = unix_seconds();
    return {std::move(id), {}, now, now, std::nullopt};
  }
  void add_message(SessionMessage m) {
    history.push_back(std::move(m));
    // Adding a message refreshes updated_at but leaves expires_at alone, so activity does not
    // extend a session.
    updated_at = unix_seconds();
  }
  // With expires_at 100, a clock reading of 100 already counts as expired.
  bool is_expired() const { return expires_at && unix_seconds() >= *expires_at; }
};

}  // namespace bw
