// The time limit of a plain exchange (transport/direct.h) and curl's texts for the failures of
// one, shared by every way such an exchange is driven: a caller sees the same error whichever
// way its request went (transport/transfer.cpp reports curl's own).
#pragma once

#include <chrono>
#include <optional>

#include "transport/http_client.h"
#include "transport/wire.h"

namespace bw::http {

// The time limit of one exchange, from its start.
struct Limit {
  using Clock = std::chrono::steady_clock;
  Clock::time_point start = Clock::now();
  std::optional<Clock::time_point> deadline;
  explicit Limit(std::chrono::milliseconds timeout) {
    if (timeout.count() > 0) deadline = start + timeout;
  }
  bool expired() const { return deadline && Clock::now() >= *deadline; }
  long long elapsed_ms() const;
};

inline std::chrono::milliseconds timeout_of(const ClientOptions& options, const Request& request) {
  return request.timeout.value_or(options.timeout);
}

Error connect_failed(const wire::Route& route, const Limit& limit);
Error resolve_failed(const wire::Route& route);
Error connect_timed_out(const Limit& limit);
// The limit ran out while sending or receiving; the text tells what had arrived.
Error timed_out(const Limit& limit, const wire::ResponseParser& parser);
Error send_failed(int err);
Error recv_failed(int err);

}  // namespace bw::http
