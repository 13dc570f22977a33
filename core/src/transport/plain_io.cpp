/*
 * Performs the non-blocking socket work of plain exchanges, along with the Limit time arithmetic
 * and the curl-worded errors. read_available loops recv with MSG_DONTWAIT into a 64 KiB stack
 * buffer and feeds each chunk to the parser. after_recv then decides whether to read again, wait
 * for readability, finish with an outcome, or resend on a fresh connection. send_available pushes
 * bytes until the socket is full or fails, advancing the caller's offset so the next call resumes
 * where this one stopped. The caller waits for socket readiness between calls, and nothing here
 * blocks.
 */
#include "transport/plain_io.h"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace bw::http {

long long Limit::elapsed_ms() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Rounds up, and never goes below 1 ms: 0.3 ms left gives 1 ms, and 5 ms past the deadline also
// gives 1 ms. This matters because a timeout of 0 means no limit at all, and a request that goes
// on elsewhere must keep a bounded limit.
std::optional<std::chrono::milliseconds> Limit::left() const {
  if (!deadline) return std::nullopt;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
  return std::max(ms, std::chrono::milliseconds(1));
}

namespace {

// What one recv() into a buffer of `capacity` bytes means for the exchange, `n` and `err` as
// recv left them and the bytes already fed to `parser` when n > 0; nothing when the socket is
// to be read again at once (a signal, or the read filled the buffer).
std::optional<Received> after_recv(ssize_t n, int err, size_t capacity, bool reused,
                                   wire::ResponseParser& parser, const Limit& limit,
                                   std::optional<std::expected<Response, Error>>& outcome) {
  // The checks run in order: parse error, then complete answer, then expiry. So an answer that
  // completes in the same read in which the deadline passes is still delivered.
  if (n > 0) {
    if (parser.failed()) {
      outcome = std::unexpected(parser.error());
    } else if (parser.done()) {
      outcome = std::move(parser.response());
    } else if (limit.expired()) {
      outcome = std::unexpected(timed_out(limit, parser));
    } else {
      // A short read drained the socket: wait for more rather than read EAGAIN first.
      if (static_cast<size_t>(n) < capacity) return Received::kWait;
      // A full buffer means more may already be queued, so read again at once.
      return std::nullopt;
    }
    return Received::kDone;
  }
  if (n < 0 && err == EINTR) return std::nullopt;
  if (n < 0 && (err == EAGAIN || err == EWOULDBLOCK)) return Received::kWait;
  // A reused connection that ends or errors before any answer byte was a stale keep-alive
  // connection, not a failed request. This check comes after EAGAIN, so a connection that is
  // merely slow is never resent.
  if (reused && !parser.started()) return Received::kResend;
  // At end of input the parser can finish a body delimited by the connection closing; otherwise
  // its error describes what was cut short.
  if (n == 0) {
    parser.end_of_input();
    if (parser.done()) {
      outcome = std::move(parser.response());
    } else {
      outcome = std::unexpected(parser.error());
    }
  } else {
    outcome = std::unexpected(recv_failed(err));
  }
  return Received::kDone;
}

}  // namespace

Received read_available(int fd, bool reused, wire::ResponseParser& parser, const Limit& limit,
                        std::optional<std::expected<Response, Error>>& outcome) {
  // A chat answer needs one read; megabytes of embeddings go through in few.
  std::array<char, 64 * 1024> buffer;
  // The loop ends only when after_recv returns a Received value, not nullopt.
  for (;;) {
    ssize_t n = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
    const int err = n < 0 ? errno : 0;
    if (n > 0) parser.feed(std::string_view(buffer.data(), static_cast<size_t>(n)));
    if (auto r = after_recv(n, err, buffer.size(), reused, parser, limit, outcome)) return *r;
  }
}

Sent send_available(int fd, std::string_view bytes, size_t& sent, int& err) {
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL makes a peer that has closed return EPIPE instead of raising SIGPIPE in the
    // process.
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Sent::kWait;
    // A send that returns 0 with bytes still pending sets no errno, so it is reported as EPIPE.
    err = n < 0 ? errno : EPIPE;
    return Sent::kFailed;
  }
  // Also returned at once when sent already equals the size, e.g. for empty bytes.
  return Sent::kAll;
}

Error connect_failed(const wire::Route& route, const Limit& limit) {
  return Error{
      ErrorKind::kConnect,
      fmt::format("Failed to connect to {} port {} after {} ms: Couldn't connect to server",
                  route.host, route.port, limit.elapsed_ms())};
}

Error resolve_failed(const wire::Route& route) {
  return Error{ErrorKind::kConnect, fmt::format("Could not resolve host: {}", route.host)};
}

Error resolve_timed_out(const Limit& limit) {
  return Error{ErrorKind::kTimeout,
               fmt::format("Resolving timed out after {} milliseconds", limit.elapsed_ms())};
}

Error connect_timed_out(const Limit& limit) {
  return Error{ErrorKind::kTimeout,
               fmt::format("Connection timed out after {} milliseconds", limit.elapsed_ms())};
}

Error timed_out(const Limit& limit, const wire::ResponseParser& parser) {
  if (parser.content_length() >= 0 && parser.state() == wire::ResponseParser::State::kBody) {
    return Error{ErrorKind::kTimeout,
                 fmt::format("Operation timed out after {} milliseconds with {} out of {} bytes "
                             "received",
                             limit.elapsed_ms(), parser.body_received(), parser.content_length())};
  }
  return Error{ErrorKind::kTimeout,
               fmt::format("Operation timed out after {} milliseconds with {} bytes received",
                           limit.elapsed_ms(), parser.body_received())};
}

Error send_failed(int err) {
  return Error{ErrorKind::kNetwork, fmt::format("Send failure: {}", std::strerror(err))};
}

Error recv_failed(int err) {
  return Error{ErrorKind::kNetwork, fmt::format("Recv failure: {}", std::strerror(err))};
}

}  // namespace bw::http
