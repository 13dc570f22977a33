/*
 * Builds the Error values of a plain exchange, worded like curl's own messages. Resolve and
 * connect failures are kConnect, expiries of the limit are kTimeout, and socket send or receive
 * errors are kNetwork, with the errno text. Elapsed times are measured from Limit's steady-clock
 * start.
 */
#include "transport/plain_errors.h"

#include <cstring>

#include <fmt/format.h>

namespace bw::http {

long long Limit::elapsed_ms() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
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

Error connect_timed_out(const Limit& limit) {
  return Error{ErrorKind::kTimeout,
               fmt::format("Connection timed out after {} milliseconds", limit.elapsed_ms())};
}

// The "out of N" form is used only once the parser is inside a body with a known Content-Length,
// e.g. "with 300 out of 1000 bytes received"; a body without a length, or a response still in its
// headers, gets the plain byte count.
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

// err is an errno value captured by the caller, turned into text by strerror.
Error send_failed(int err) {
  return Error{ErrorKind::kNetwork, fmt::format("Send failure: {}", std::strerror(err))};
}

Error recv_failed(int err) {
  return Error{ErrorKind::kNetwork, fmt::format("Recv failure: {}", std::strerror(err))};
}

}  // namespace bw::http
