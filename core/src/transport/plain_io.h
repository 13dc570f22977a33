// What every way of driving a plain exchange (transport/direct.h) shares: its time limit,
// curl's texts for its failures, so that a caller sees the same error whichever way its
// request went (transport/transfer.cpp reports curl's own), and the non-blocking sends and
// reads themselves, whatever waits for the socket in between.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <optional>
#include <string_view>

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
Error resolve_timed_out(const Limit& limit);
Error connect_timed_out(const Limit& limit);
// The limit ran out while sending or receiving; the text tells what had arrived.
Error timed_out(const Limit& limit, const wire::ResponseParser& parser);
Error send_failed(int err);
Error recv_failed(int err);

// How far a plain exchange got with the bytes the socket had.
enum class Received {
  kWait,    // nothing more to read yet: wait until the socket is readable
  kDone,    // the outcome is there: the answer or the failure
  kResend,  // a reused connection closed before any answer byte: send again on a fresh one
};

// Reads into `parser` whatever the socket has now, without blocking; `outcome` is set on kDone.
// The buffer lives on the stack for the moment of the reads, so an exchange that waits holds
// none.
Received read_available(int fd, bool reused, wire::ResponseParser& parser, const Limit& limit,
                        std::optional<std::expected<Response, Error>>& outcome);

// Sends as much of `bytes` after `sent` as the socket takes now, without blocking, and advances
// `sent`: kAll, kWait (the socket is full), or kFailed with the errno in `err`.
enum class Sent { kAll, kWait, kFailed };
Sent send_available(int fd, std::string_view bytes, size_t& sent, int& err);

}  // namespace bw::http
