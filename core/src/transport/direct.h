// Plain HTTP/1.1 exchanges without libcurl (see transport/wire.h for which ones), driven two
// ways over one pool of keep-alive connections per client:
//  - on the calling thread, for blocking calls: the caller sends and reads on its own socket
//    and never waits for another thread (no hand-off, no wake-up); a blocking call from one
//    thread never holds up another's, since each takes its own connection;
//  - on the runtime, for awaitable calls: a coroutine on the caller's task strand, so the
//    answer is parsed on the I/O worker that read it and completes the task directly.
// Both report curl's error texts for the same failures (wire.h), honour the total time limit,
// send a request again on a fresh connection when a reused one turns out to have been closed
// by the server before answering, connect to a name's addresses as curl's "happy eyeballs"
// does, and follow redirects, all as curl does; a redirect to
// anything the direct path does not serve (TLS, a proxy) continues through curl.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "runtime/runtime.h"
#include "transport/http_client.h"
#include "transport/lookup.h"
#include "transport/wire.h"

namespace bw::http {

// Idle keep-alive connections of one client, by host and port, and the addresses its host names
// were found at, as a client's curl share keeps both. Any thread.
// A child made by fork() never reuses the parent's connections (it gets an empty pool; the
// parent's sockets are left open, untouched, for the parent).
class DirectPool : public std::enable_shared_from_this<DirectPool> {
 public:
  DirectPool();
  ~DirectPool();
  DirectPool(const DirectPool&) = delete;
  DirectPool& operator=(const DirectPool&) = delete;

  struct Connection {
    int fd = -1;  // -1: none
    int family = 0;
  };
  // An idle connection to `key` that the server has not closed, or none.
  Connection take(const std::string& key);
  // Keeps the connection for the next request to `key` (or closes it when the pool is full).
  void put(const std::string& key, Connection connection);

  // The addresses found for `key` (host and port) within the last kKeepAddresses, or nothing.
  std::optional<Addresses> known(const std::string& key);
  // The lookup of the route's host in flight for this client, or a new one: a burst of fresh
  // connections to one host waits for one lookup. Throws std::system_error as Lookup::start.
  std::shared_ptr<Lookup> lookup(const wire::Route& route, const std::string& key);
  void learned(const std::string& key, Addresses addresses);
  // As long as curl keeps a lookup's answer (CURLOPT_DNS_CACHE_TIMEOUT's default); a client
  // talks to few hosts, and the oldest answer makes room beyond kMaxKnown.
  static constexpr std::chrono::seconds kKeepAddresses{60};
  static constexpr size_t kMaxKnown = 64;

  // As many idle connections as a client's curl pool keeps (engine.cpp) stay for as long as
  // curl keeps them. More are kept only while they keep being used: a steady load of a
  // thousand requests in flight reuses its connections, while a single burst of thousands
  // leaves no sockets and buffers behind once kBurstGrace has passed.
  static constexpr size_t kMaxIdle = 256;
  static constexpr size_t kMaxBurstIdle = 4096;
  static constexpr std::chrono::seconds kBurstGrace{1};
  // curl closes connections idle for longer than this (CURLOPT_MAXAGE_CONN's default).
  static constexpr std::chrono::seconds kMaxAge{118};

 private:
  struct Idle {
    Connection connection;
    std::string key;
    std::chrono::steady_clock::time_point since;
  };
  struct Known {
    std::string key;
    Addresses addresses;
    std::chrono::steady_clock::time_point since;
  };
  struct Shelf {
    uint64_t generation;
    std::mutex m;
    std::vector<Idle> idle;  // oldest first
    bool sweep_armed = false;
    std::vector<Known> known;  // oldest first
    std::vector<std::pair<std::string, std::weak_ptr<Lookup>>> looking_up;
  };
  Shelf* shelf();
  // Closes the idle connections beyond kMaxIdle that have waited kBurstGrace, and comes back
  // for the rest. Runs on the runtime.
  void arm_sweep(Shelf* s, std::chrono::steady_clock::time_point when);
  void sweep();
  std::atomic<Shelf*> shelf_;
};

using Outcome = std::expected<Response, Error>;

// The exchange on this thread when `request` (already checked with validate_request) can be
// sent directly, redirects followed as curl follows them; std::nullopt when it must go through
// curl instead: the request itself, or the one a redirect led to, which then replaces it.
std::optional<Outcome> send_here(const ClientOptions& options, DirectPool& pool,
                                 Request& request, Interrupt interrupt);

// The same exchange as a task on the runtime, for a request whose route is `route`, after
// `redirects` already followed. A redirect that leads off the direct path is sent through
// `via_curl`.
rt::Task<Outcome> send_direct(std::shared_ptr<DirectPool> pool,
                              std::shared_ptr<const ClientOptions> options, Request request,
                              wire::Route route,
                              std::move_only_function<rt::Task<Outcome>(Request)> via_curl,
                              Redirects redirects);

struct Limit;
// The request that `answer` redirects `request` to, with what is left of `limit`, as curl
// follows it after `followed` redirects from `first_url`; or the error when there have been
// too many.
std::expected<Request, Error> follow(const Request& request, const Response& answer,
                                     const std::string& first_url, int followed,
                                     const Limit& limit);

// The route of a request that may go directly under `options`, or nothing.
std::optional<wire::Route> direct_route(const ClientOptions& options, const Request& request);

}  // namespace bw::http
