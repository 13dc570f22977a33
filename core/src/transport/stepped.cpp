/*
 * Drives a plain exchange step by step for an outside event loop, on a keep-alive connection taken
 * from the pool. The caller calls write until it returns kRead, then read until kDone, kResend or
 * kRedirect, waiting on the socket in between. done decides whether the connection may be kept and
 * follows one redirect. settle then returns the connection to the pool or closes it, and take_next
 * hands back the request that must go out another way.
 */
#include "transport/stepped.h"

#include <unistd.h>

namespace bw::http {

std::unique_ptr<SteppedExchange> SteppedExchange::start(std::shared_ptr<DirectPool> pool,
                                                        const ClientOptions& options,
                                                        Request& request,
                                                        const wire::Route& route) {
  std::string key = route.key();
  DirectPool::Connection c = pool->take(key);
  // With no idle connection for this route there is nothing to step, and the caller must send the
  // request another way.
  if (c.fd < 0) return nullptr;
  std::string bytes = wire::request_bytes(request, route, options.user_agent);
  auto timeout = timeout_of(options, request);
  return std::make_unique<SteppedExchange>(std::move(pool), std::move(key), c, std::move(request),
                                           std::move(bytes), timeout);
}

SteppedExchange::SteppedExchange(std::shared_ptr<DirectPool> pool, std::string key,
                                 DirectPool::Connection c, Request request, std::string bytes,
                                 std::chrono::milliseconds timeout)
    : pool_(std::move(pool)),
      key_(std::move(key)),
      fd_(c.fd),
      family_(c.family),
      limit_(timeout),
      request_(std::move(request)),
      bytes_(std::move(bytes)),
      parser_(request_.method == "HEAD") {}

SteppedExchange::~SteppedExchange() { close(); }

void SteppedExchange::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

SteppedExchange::Step SteppedExchange::write() {
  int err = 0;
  switch (send_available(fd_, bytes_, sent_, err)) {
    case Sent::kWait:
      return Step::kWrite;
    case Sent::kFailed:
      // Only ever on a reused connection: the server may have closed it while it was idle.
      return resend();
    case Sent::kAll:
      break;
  }
  // A long prompt is not held twice while the answer is awaited.
  std::string().swap(bytes_);
  return Step::kRead;
}

SteppedExchange::Step SteppedExchange::read() {
  std::optional<Outcome> outcome;
  // Only ever on a reused connection.
  switch (read_available(fd_, true, parser_, limit_, outcome)) {
    case Received::kWait:
      return Step::kRead;
    case Received::kDone:
      return done(std::move(*outcome));
    case Received::kResend:
      return resend();
  }
  // Every Received value returns above; this covers any other value.
  return Step::kRead;
}

void SteppedExchange::settle() {
  // fd_ is cleared after pooling, so the close() below leaves the pooled socket open; a connection
  // not judged reusable is closed instead.
  if (fd_ >= 0 && keep_) {
    pool_->put(key_, {fd_, family_});
    fd_ = -1;
  }
  close();
}

SteppedExchange::Step SteppedExchange::done(Outcome outcome) {
  // A connection is kept only for a successful answer after which the server left it open.
  keep_ = outcome && parser_.keep_alive();
  if (outcome && parser_.redirect()) {
    std::string first_url = request_.url;
    // Follows with 0 redirects so far and the same limit. On success the step reports kRedirect
    // with a count of 1 and the first URL, so send(request, redirects) continues counting from
    // there; a refused redirect becomes the outcome.
    auto next = follow(request_, *outcome, first_url, 0, limit_);
    if (next) {
      request_ = std::move(*next);
      redirects_ = Redirects{1, std::move(first_url)};
      return Step::kRedirect;
    }
    outcome = std::unexpected(std::move(next.error()));
  }
  outcome_ = std::move(outcome);
  return Step::kDone;
}

SteppedExchange::Step SteppedExchange::resend() {
  keep_ = false;
  // The resend carries what is left of this limit, so the total stays bounded across connections:
  // a 30 s limit with 12 s used leaves 18 s.
  if (auto left = limit_.left()) request_.timeout = *left;
  return Step::kResend;
}

Error SteppedExchange::time_out() {
  // Closing first keeps a timed-out connection out of the pool.
  close();
  return timed_out(limit_, parser_);
}

// Moves both values out, so it is called once, after kRedirect or kResend.
Request SteppedExchange::take_next(Redirects& redirects) {
  redirects = std::move(redirects_);
  return std::move(request_);
}

}  // namespace bw::http
