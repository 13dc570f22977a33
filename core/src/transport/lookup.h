// Host name lookups for plain exchanges (transport/direct.h), made as curl makes them: each on
// a thread of its own, because getaddrinfo cannot be interrupted or timed and takes seconds
// when a name server does not answer. Whoever waits can then give up at the time limit, on
// Ctrl-C or when cancelled, while the thread finishes the lookup on its own and drops the
// answer that nobody wants any more.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "transport/wire.h"

namespace bw::http {

struct Address {
  sockaddr_storage storage{};
  socklen_t size = 0;
  int family() const { return storage.ss_family; }
};
using Addresses = std::vector<Address>;

// The address of a route whose host is an IP literal, or nothing: a name to look up.
std::optional<Address> literal_address(const wire::Route& route);

class Lookup {
 public:
  // Starts looking up `host` for `port` (both families, the resolver's order). Throws
  // std::system_error when no thread can be started.
  static std::shared_ptr<Lookup> start(std::string host, uint16_t port);

  bool done() const;
  // Waits at most `at_most` for the answer: true once it is there.
  bool wait(std::chrono::milliseconds at_most);
  // Runs `f` once the answer is there: on the lookup's thread, or at once on this one when it
  // is there already.
  void when_done(std::function<void()> f);
  // What was found (empty: nothing, or the name does not resolve). Only once done().
  const Addresses& addresses() const { return addresses_; }

  // What looks names up: getaddrinfo, unless a test put something slower in its place.
  using Resolver = Addresses (*)(const std::string& host, uint16_t port);
  static void set_resolver_for_tests(Resolver resolver);

 private:
  mutable std::mutex m_;
  std::condition_variable cv_;
  bool done_ = false;  // guarded by m_; addresses_ is written before it turns true
  Addresses addresses_;
  std::vector<std::function<void()>> waiters_;  // guarded by m_
};

}  // namespace bw::http
