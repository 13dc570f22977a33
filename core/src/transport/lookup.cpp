/*
 * Resolves host names into socket addresses away from the caller's thread. start launches a
 * detached thread that runs the current resolver, stores the addresses under m_, sets done_, wakes
 * every blocking wait() through the condition variable, and then runs the callbacks queued by
 * when_done outside the lock. A caller can block with a time limit, poll done(), or register a
 * callback, and reads addresses() only after done. literal_address builds an address from an
 * IP-literal host with no lookup at all.
 */
#include "transport/lookup.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <atomic>
#include <cstring>
#include <thread>

namespace bw::http {
namespace {

// Asks for stream sockets of either family, with the port passed as a decimal service string so
// that each returned sockaddr already carries it; a failed lookup gives an empty Addresses, which
// callers read as a name that does not resolve.
Addresses getaddrinfo_all(const std::string& host, uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  Addresses out;
  if (getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0 || found == nullptr) {
    return out;
  }
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    // An entry larger than sockaddr_storage would overrun the copy below, so it is skipped rather
    // than truncated.
    if (ai->ai_addrlen > sizeof(Address::storage)) continue;
    Address a;
    std::memcpy(&a.storage, ai->ai_addr, ai->ai_addrlen);
    a.size = static_cast<socklen_t>(ai->ai_addrlen);
    out.push_back(a);
  }
  freeaddrinfo(found);
  return out;
}

// Process-wide and read by each lookup thread as it starts; the load and store only exchange the
// pointer itself.
std::atomic<Lookup::Resolver> g_resolver{&getaddrinfo_all};

}  // namespace

// route.ipv6_literal chooses the family, and any other host is tried as dotted IPv4. A name fails
// inet_pton and yields nullopt, so the caller starts a Lookup instead. Storage starts zeroed, so
// the fields left unset stay zero; the port goes into network order, so 8080 is stored as the
// bytes 0x1F 0x90.
std::optional<Address> literal_address(const wire::Route& route) {
  Address a;
  if (route.ipv6_literal) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&a.storage);
    if (inet_pton(AF_INET6, route.host.c_str(), &in6->sin6_addr) != 1) return std::nullopt;
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(route.port);
    a.size = sizeof(sockaddr_in6);
    return a;
  }
  auto* in4 = reinterpret_cast<sockaddr_in*>(&a.storage);
  if (inet_pton(AF_INET, route.host.c_str(), &in4->sin_addr) != 1) return std::nullopt;
  in4->sin_family = AF_INET;
  in4->sin_port = htons(route.port);
  a.size = sizeof(sockaddr_in);
  return a;
}

std::shared_ptr<Lookup> Lookup::start(std::string host, uint16_t port) {
  auto lookup = std::make_shared<Lookup>();
  // The thread holds its own shared_ptr, so the Lookup outlives a caller that gave up, and the
  // thread finishes the resolution on its own.
  std::thread([lookup, host = std::move(host), port] {
    Addresses found = g_resolver.load(std::memory_order_relaxed)(host, port);
    std::vector<std::function<void()>> waiters;
    {
      std::lock_guard lock(lookup->m_);
      lookup->addresses_ = std::move(found);
      lookup->done_ = true;
      // Swapping under the lock means when_done can no longer queue after done_ is set, so each
      // callback runs exactly once, and here it runs after unlocking, so it may call done()
      // without deadlocking on m_.
      waiters.swap(lookup->waiters_);
    }
    lookup->cv_.notify_all();
    for (auto& f : waiters) f();
  }).detach();
  return lookup;
}

void Lookup::when_done(std::function<void()> f) {
  {
    std::lock_guard lock(m_);
    if (!done_) {
      waiters_.push_back(std::move(f));
      return;
    }
  }
  // Already answered: f runs now on the caller's thread, outside the lock.
  f();
}

bool Lookup::done() const {
  std::lock_guard lock(m_);
  return done_;
}

bool Lookup::wait(std::chrono::milliseconds at_most) {
  std::unique_lock lock(m_);
  // The predicate absorbs spurious wakeups, and its final value is returned, so false means the
  // time ran out with no answer.
  return cv_.wait_for(lock, at_most, [this] { return done_; });
}

void Lookup::set_resolver_for_tests(Resolver resolver) {
  // Passing nullptr restores getaddrinfo.
  g_resolver.store(resolver != nullptr ? resolver : &getaddrinfo_all, std::memory_order_relaxed);
}

}  // namespace bw::http
