// A plain exchange (transport/direct.h) driven step by step by a caller that watches its socket,
// such as an event loop on its own thread: no step blocks or waits, each says what to wait for.
//
// It runs only on a keep-alive connection that is already open (connecting, with its name
// look-up, stays on the runtime), and it hands back what it cannot finish the way the runtime
// path would: a reused connection that the server turns out to have closed before answering
// (the request is to be sent again on a fresh one, as curl does), and a redirect (the request
// it leads to is to be sent next). Errors are curl's texts, as on the other paths.
//
// One thread at a time; the socket is never waited on here.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "transport/direct.h"
#include "transport/plain_io.h"
#include "transport/wire.h"

namespace bw::http {

class SteppedExchange {
 public:
  enum class Step {
    kWrite,     // wait until the socket is writable, then write()
    kRead,      // wait until it is readable, then read()
    kDone,      // take_outcome()
    kResend,    // the server had closed the connection: take_next() is the same request
    kRedirect,  // the answer redirects: take_next() is the request it leads to
  };
  // Each of the last three ends the exchange on its connection: the caller stops watching the
  // socket, then calls settle().

  // The exchange of `request` (checked with validate_request, its route `route`) on an idle
  // connection of `pool`, or nullptr when the pool holds none for the route (`request` is
  // then left as it was). Nothing is sent before the first write().
  static std::unique_ptr<SteppedExchange> start(std::shared_ptr<DirectPool> pool,
                                                const ClientOptions& options, Request& request,
                                                const wire::Route& route);
  ~SteppedExchange();  // closes a connection still held (a cancelled exchange)
  SteppedExchange(const SteppedExchange&) = delete;
  SteppedExchange& operator=(const SteppedExchange&) = delete;

  int fd() const { return fd_; }
  std::optional<Limit::Clock::time_point> deadline() const { return limit_.deadline; }

  // Sends what the socket takes of the request.
  Step write();
  // Reads what has arrived of the answer.
  Step read();
  // The time limit ran out (the socket no longer watched): the connection is closed; the
  // text tells what had arrived.
  Error time_out();
  // Puts a connection that may carry another request back in the pool; closes any other.
  void settle();

  // After kDone.
  Outcome take_outcome() { return std::move(*outcome_); }
  // After kResend or kRedirect: the request to send next, with what is left of the time limit,
  // and the redirects followed so far.
  Request take_next(Redirects& redirects);

  SteppedExchange(std::shared_ptr<DirectPool> pool, std::string key, DirectPool::Connection c,
                  Request request, std::string bytes, std::chrono::milliseconds timeout);

 private:
  Step done(Outcome outcome);
  Step resend();
  void close();

  std::shared_ptr<DirectPool> pool_;
  std::string key_;
  int fd_;
  int family_;
  Limit limit_;
  Request request_;
  std::string bytes_;  // of the request; dropped once sent
  size_t sent_ = 0;
  wire::ResponseParser parser_;
  std::optional<Outcome> outcome_;
  Redirects redirects_;
  bool keep_ = false;  // the connection may go back to the pool once settled
};

}  // namespace bw::http
