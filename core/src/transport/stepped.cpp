#include "transport/stepped.h"

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>

namespace bw::http {
namespace {

// An answer of megabytes (embeddings) goes through in few reads; a chat answer needs one.
constexpr size_t kRead = 64 * 1024;

}  // namespace

std::unique_ptr<SteppedExchange> SteppedExchange::start(std::shared_ptr<DirectPool> pool,
                                                        const ClientOptions& options,
                                                        Request& request,
                                                        const wire::Route& route) {
  std::string key = route.key();
  DirectPool::Connection c = pool->take(key);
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
  while (sent_ < bytes_.size()) {
    ssize_t n =
        ::send(fd_, bytes_.data() + sent_, bytes_.size() - sent_, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent_ += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Step::kWrite;
    // Only ever on a reused connection: the server may have closed it while it was idle.
    return resend();
  }
  // A long prompt is not held twice while the answer is awaited.
  std::string().swap(bytes_);
  return Step::kRead;
}

SteppedExchange::Step SteppedExchange::read() {
  std::array<char, kRead> buffer;
  for (;;) {
    ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT);
    const int err = n < 0 ? errno : 0;
    if (n > 0) parser_.feed(std::string_view(buffer.data(), static_cast<size_t>(n)));
    std::optional<Outcome> outcome;
    // Only ever on a reused connection.
    switch (after_recv(n, err, buffer.size(), true, parser_, limit_, outcome)) {
      case Received::kReadNow:
        continue;
      case Received::kWait:
        return Step::kRead;
      case Received::kDone:
        return done(std::move(*outcome));
      case Received::kResend:
        return resend();
    }
  }
}

void SteppedExchange::settle() {
  if (fd_ >= 0 && keep_) {
    pool_->put(key_, {fd_, family_});
    fd_ = -1;
  }
  close();
}

SteppedExchange::Step SteppedExchange::done(Outcome outcome) {
  keep_ = outcome && parser_.keep_alive();
  if (outcome && parser_.redirect()) {
    std::string first_url = request_.url;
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
  if (auto left = limit_.left()) request_.timeout = *left;
  return Step::kResend;
}

Error SteppedExchange::time_out() {
  close();
  return timed_out(limit_, parser_);
}

Request SteppedExchange::take_next(Redirects& redirects) {
  redirects = std::move(redirects_);
  return std::move(request_);
}

}  // namespace bw::http
