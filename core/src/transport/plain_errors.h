// The time limit of a plain exchange (transport/direct.h) and curl's texts for the failures of
// one, shared by every way such an exchange is driven: a caller sees the same error whichever
// way its request went (transport/transfer.cpp reports curl's own).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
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
  // What is left of the limit (at least 1 ms) for a request that goes on elsewhere; nothing
  // when there is no limit.
  std::optional<std::chrono::milliseconds> left() const;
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

// What one recv() into a buffer of `capacity` bytes means for the exchange: `n` and `err` as
// recv left them, the bytes already fed to `parser` by the caller when n > 0. Shared by the
// exchange on the calling thread and the one driven by an event loop.
enum class Received {
  kReadNow,    // read again at once (a signal, or the read filled the buffer)
  kWait,       // nothing more to read yet: wait until the socket is readable
  kDone,       // `outcome` holds the answer or the failure
  kResend,     // a reused connection closed before any answer byte: send again on a fresh one
};
Received after_recv(ssize_t n, int err, size_t capacity, bool reused,
                    wire::ResponseParser& parser, const Limit& limit,
                    std::optional<std::expected<Response, Error>>& outcome);

}  // namespace bw::http
