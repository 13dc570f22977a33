// The Redis client's error: what went wrong talking to the server, as a value.
//
// The display text reaches Python users verbatim (as RuntimeError), so it names the server
// and the failure but never a password.
#pragma once

#include <cstdint>
#include <string>

namespace bw::redis {

class RedisError {
 public:
  enum class Kind : uint8_t {
    kConnect,   // no connection could be made (refused, unresolvable, TLS, AUTH/SELECT failed)
    kTimeout,   // no connection or no reply within the configured time-out
    kIo,        // the connection broke while a command was on it
    kServer,    // the server answered with an error reply
    kProtocol,  // the server sent something that is not a reply we can use
    kData,      // a stored value is not a session
  };

  RedisError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  std::string display() const { return "Redis error: " + message_; }

 private:
  Kind kind_;
  std::string message_;
};

}  // namespace bw::redis
