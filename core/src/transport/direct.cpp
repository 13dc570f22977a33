#include "transport/direct.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <variant>

#include <fmt/format.h>

#include "runtime/per_process.h"
#include "transport/plain_io.h"
#include "transport/transfer.h"

namespace bw::http {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The longest a blocking wait goes without asking whether to stop (Ctrl-C).
constexpr milliseconds kSlice{100};

// As curl sets up its sockets: no Nagle delay, keep-alive probes after a minute idle.
void tune(int fd) {
  int on = 1, idle = 60;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &idle, sizeof idle);
}

// An idle connection with something to read has been closed by the server (or is out of
// step with it): either way it cannot carry a request.
bool still_open(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 0;
}

// curl's head start for the first address family before it tries the other one as well
// ("happy eyeballs"): a host whose IPv6 address drops packets is still reached over IPv4.
constexpr milliseconds kOtherFamilyAfter{200};
// curl's limit on connecting, within the request's own.
constexpr std::chrono::seconds kConnectLimit{300};

// A name's addresses as curl tries them, and when. Two lanes: the family of the first address,
// then the other one, each taken in the resolver's order, one address at a time. The second
// lane starts kOtherFamilyAfter into the first, or at once when the first has run out. An
// attempt with another address after it in its lane has half of the time left, so one address
// that drops packets does not take all of it.
class Lanes {
 public:
  Lanes(const Addresses& all, const Limit& limit)
      : end_(std::min(limit.deadline.value_or(Clock::time_point::max()),
                      Clock::now() + kConnectLimit)) {
    for (const Address& a : all) lanes_[a.family() == all.front().family() ? 0 : 1].push_back(&a);
    second_started_ = lanes_[1].empty();
  }

  // The lane's next address, or nullptr when it has none left.
  const Address* next(int lane) {
    const auto& l = lanes_[lane];
    gives_up_[lane] = Clock::time_point::max();
    if (taken_[lane] == l.size()) return nullptr;
    const Address* a = l[taken_[lane]++];
    if (const auto now = Clock::now(); taken_[lane] < l.size() && end_ > now) {
      gives_up_[lane] = now + (end_ - now) / 2;
    }
    return a;
  }
  // Whether the lane's attempt has had its share of the time.
  bool overdue(int lane, Clock::time_point now) const { return now >= gives_up_[lane]; }
  // Whether to start the second lane now; it counts as started from here on.
  bool second_due(bool first_busy, Clock::time_point now) {
    if (second_started_ || (first_busy && now < second_at_)) return false;
    second_started_ = true;
    return true;
  }
  // When something is next due for the lanes that have an attempt under way: the second lane's
  // start or an attempt's end.
  Clock::time_point next_due(const std::array<bool, 2>& busy) const {
    auto due = second_started_ ? Clock::time_point::max() : second_at_;
    for (int lane : {0, 1}) {
      if (busy[lane]) due = std::min(due, gives_up_[lane]);
    }
    return due;
  }

 private:
  const Clock::time_point second_at_ = Clock::now() + kOtherFamilyAfter;
  const Clock::time_point end_;
  std::array<std::vector<const Address*>, 2> lanes_;
  std::array<size_t, 2> taken_{};
  std::array<Clock::time_point, 2> gives_up_{Clock::time_point::max(), Clock::time_point::max()};
  bool second_started_ = false;
};

// ---- on the calling thread ----

enum class Waited { kReady, kTimeout, kInterrupted };

// Waits until `ready(slice)` says so, asking it in slices of at most kSlice between checks of
// the interrupt.
template <class Ready>
Waited wait_in_slices(Ready ready, const Limit& limit, const Interrupt& interrupt) {
  for (;;) {
    milliseconds slice = kSlice;
    if (limit.deadline) {
      auto left = std::chrono::ceil<milliseconds>(*limit.deadline - Clock::now());
      if (left.count() <= 0) return Waited::kTimeout;
      slice = std::min(slice, left);
    }
    if (ready(slice)) return Waited::kReady;
    if (interrupt()) return Waited::kInterrupted;
  }
}

// Waits until `fd` is ready for `events`; a signal ends a slice early.
Waited wait_for(int fd, short events, const Limit& limit, const Interrupt& interrupt) {
  auto ready = [&](milliseconds slice) {
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, static_cast<int>(slice.count()));
    return r > 0 || (r < 0 && errno != EINTR);  // on a fault the next call reports it
  };
  return wait_in_slices(ready, limit, interrupt);
}

// What the route's addresses are without waiting: an IP literal's, or those the pool found
// within the last minute; else the lookup to wait for (the one in flight for the host, or a new
// one).
using Found = std::variant<Addresses, std::shared_ptr<Lookup>>;
std::expected<Found, Error> addresses_now(DirectPool& pool, const wire::Route& route) {
  if (auto literal = literal_address(route)) return Found(Addresses{*literal});
  if (route.ipv6_literal) return std::unexpected(resolve_failed(route));
  const std::string key = route.key();
  if (auto known = pool.known(key)) return Found(std::move(*known));
  try {
    return Found(pool.lookup(route, key));
  } catch (const std::system_error&) {
    return std::unexpected(resolve_failed(route));
  }
}

// What a finished lookup found, kept by the pool for the next connections; or the failure.
std::expected<Addresses, Error> looked_up(DirectPool& pool, const wire::Route& route,
                                          const Lookup& lookup) {
  if (lookup.addresses().empty()) return std::unexpected(resolve_failed(route));
  pool.learned(route.key(), lookup.addresses());
  return lookup.addresses();
}

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// The addresses of the route: of an IP literal at once, of a name as the pool last found them
// or from a lookup waited for in slices, like a socket (wait_for).
std::expected<Addresses, Error> resolve_here(const wire::Route& route, DirectPool& pool,
                                             const Limit& limit, const Interrupt& interrupt) {
  auto found = addresses_now(pool, route);
  if (!found) return std::unexpected(std::move(found.error()));
  if (auto* addresses = std::get_if<Addresses>(&*found)) return std::move(*addresses);
  Lookup& lookup = *std::get<std::shared_ptr<Lookup>>(*found);
  auto ready = [&](milliseconds slice) { return lookup.wait(slice); };
  switch (wait_in_slices(ready, limit, interrupt)) {
    case Waited::kTimeout: return std::unexpected(resolve_timed_out(limit));
    case Waited::kInterrupted: return std::unexpected(cancelled_error());
    case Waited::kReady: break;
  }
  return looked_up(pool, route, lookup);
}

// Starts connecting to the lane's next address that takes a socket: the socket, with `family`
// set and `at_once` when it connected at once, or none when the lane has run out.
Fd connect_next(Lanes& lanes, int lane, int& family, bool& at_once) {
  while (const Address* a = lanes.next(lane)) {
    Fd fd(::socket(a->family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) continue;
    family = a->family();
    at_once = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&a->storage), a->size) == 0;
    if (at_once || errno == EINPROGRESS) return fd;
  }
  return Fd();
}

// The connection and its address family: the first of the lanes' attempts to connect.
std::expected<std::pair<Fd, int>, Error> connect_here(const wire::Route& route, DirectPool& pool,
                                                      const Limit& limit,
                                                      const Interrupt& interrupt) {
  auto addresses = resolve_here(route, pool, limit, interrupt);
  if (!addresses) return std::unexpected(std::move(addresses.error()));
  Lanes lanes(*addresses, limit);
  std::array<Fd, 2> trying;
  std::array<int, 2> family{};
  auto start = [&](int lane) {
    bool at_once = false;
    trying[lane] = connect_next(lanes, lane, family[lane], at_once);
    return at_once;
  };
  auto won = [&](int lane) {
    tune(trying[lane].get());
    return std::pair<Fd, int>(std::move(trying[lane]), family[lane]);
  };
  auto busy = [&] { return std::array<bool, 2>{trying[0].get() >= 0, trying[1].get() >= 0}; };
  if (start(0)) return won(0);
  for (;;) {
    const auto now = Clock::now();
    for (int lane : {0, 1}) {
      if (trying[lane].get() >= 0 && lanes.overdue(lane, now) && start(lane)) return won(lane);
    }
    if (lanes.second_due(trying[0].get() >= 0, now) && start(1)) return won(1);
    if (busy() == std::array<bool, 2>{}) break;
    std::array<pollfd, 2> polls{};
    std::array<int, 2> lane_of{};
    nfds_t watched = 0;
    int failure = 0;
    auto ready = [&](milliseconds slice) {
      const auto due = lanes.next_due(busy());
      if (due != Clock::time_point::max()) {
        slice = std::clamp(std::chrono::ceil<milliseconds>(due - Clock::now()), milliseconds(0),
                           slice);
      }
      watched = 0;
      for (int lane : {0, 1}) {
        if (trying[lane].get() < 0) continue;
        lane_of[watched] = lane;
        polls[watched++] = pollfd{trying[lane].get(), POLLOUT, 0};
      }
      int r = ::poll(polls.data(), watched, static_cast<int>(slice.count()));
      if (r < 0 && errno != EINTR) failure = errno;
      return r > 0 || failure != 0 || Clock::now() >= due;
    };
    switch (wait_in_slices(ready, limit, interrupt)) {
      case Waited::kTimeout: return std::unexpected(connect_timed_out(limit));
      case Waited::kInterrupted: return std::unexpected(cancelled_error());
      case Waited::kReady: break;
    }
    if (failure != 0) break;
    for (nfds_t i = 0; i < watched; ++i) {
      if (polls[i].revents == 0) continue;
      const int lane = lane_of[i];
      int err = 0;
      socklen_t len = sizeof err;
      if (getsockopt(polls[i].fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) {
        return won(lane);
      }
      if (start(lane)) return won(lane);
    }
  }
  return std::unexpected(connect_failed(route, limit));
}

// One attempt on one connection. `retry` is set when a reused connection turned out to be
// closed before any answer arrived: the request is sent again on a fresh one.
std::optional<Outcome> exchange_here(Fd& fd, bool reused, const std::string& bytes,
                                     const Limit& limit, const Interrupt& interrupt,
                                     wire::ResponseParser& parser, bool& retry) {
  size_t sent = 0;
  int err = 0;
  for (;;) {
    Sent s = send_available(fd.get(), bytes, sent, err);
    if (s == Sent::kAll) break;
    if (s == Sent::kFailed) {
      if (reused) {
        retry = true;
        return std::nullopt;
      }
      return std::unexpected(send_failed(err));
    }
    switch (wait_for(fd.get(), POLLOUT, limit, interrupt)) {
      case Waited::kTimeout: return std::unexpected(timed_out(limit, parser));
      case Waited::kInterrupted: return std::unexpected(cancelled_error());
      case Waited::kReady: break;
    }
  }
  // The answer cannot be there yet: wait before the first read.
  for (;;) {
    switch (wait_for(fd.get(), POLLIN, limit, interrupt)) {
      case Waited::kTimeout: return std::unexpected(timed_out(limit, parser));
      case Waited::kInterrupted: return std::unexpected(cancelled_error());
      case Waited::kReady: break;
    }
    std::optional<Outcome> outcome;
    switch (read_available(fd.get(), reused, parser, limit, outcome)) {
      case Received::kWait:
        continue;
      case Received::kDone:
        return outcome;
      case Received::kResend:
        retry = true;
        return std::nullopt;
    }
  }
}

}  // namespace

// ---- the pool ----

DirectPool::DirectPool() : shelf_(new Shelf{rt::process_generation(), {}, {}, false, {}, {}}) {}

DirectPool::~DirectPool() {
  Shelf* s = shelf_.load(std::memory_order_acquire);
  // A shelf made by the parent before fork() holds the parent's connections: left alone.
  if (s->generation != rt::process_generation()) return;
  for (const Idle& i : s->idle) ::close(i.connection.fd);
  delete s;
}

DirectPool::Shelf* DirectPool::shelf() {
  const uint64_t generation = rt::process_generation();
  Shelf* s = shelf_.load(std::memory_order_acquire);
  while (s->generation != generation) [[unlikely]] {
    // Never locked nor freed here: a parent thread may have held its lock at the fork.
    auto* fresh = new Shelf{generation, {}, {}, false, {}, {}};
    if (shelf_.compare_exchange_strong(s, fresh, std::memory_order_acq_rel)) return fresh;
    delete fresh;
  }
  return s;
}

DirectPool::Connection DirectPool::take(const std::string& key) {
  Shelf* s = shelf();
  const auto now = Clock::now();
  for (;;) {
    Connection c;
    {
      std::lock_guard lock(s->m);
      // The most recently used first: the likeliest to be open at the server still.
      for (size_t i = s->idle.size(); i-- > 0;) {
        if (s->idle[i].key != key) continue;
        if (now - s->idle[i].since > kMaxAge) {
          ::close(s->idle[i].connection.fd);
          s->idle.erase(s->idle.begin() + static_cast<ptrdiff_t>(i));
          continue;
        }
        c = s->idle[i].connection;
        s->idle.erase(s->idle.begin() + static_cast<ptrdiff_t>(i));
        break;
      }
    }
    if (c.fd < 0 || still_open(c.fd)) return c;
    ::close(c.fd);
  }
}

void DirectPool::put(const std::string& key, Connection connection) {
  Shelf* s = shelf();
  int evicted = -1;
  const auto now = Clock::now();
  bool arm = false;
  {
    std::lock_guard lock(s->m);
    if (s->idle.size() >= kMaxBurstIdle) {
      evicted = s->idle.front().connection.fd;
      s->idle.erase(s->idle.begin());
    }
    s->idle.push_back(Idle{connection, key, now});
    if (s->idle.size() > kMaxIdle && !s->sweep_armed) {
      s->sweep_armed = true;
      arm = true;
    }
  }
  if (evicted >= 0) ::close(evicted);
  if (arm) arm_sweep(s, now + kBurstGrace);
}

std::optional<Addresses> DirectPool::known(const std::string& key) {
  Shelf* s = shelf();
  std::lock_guard lock(s->m);
  for (size_t i = 0; i < s->known.size(); ++i) {
    if (s->known[i].key != key) continue;
    if (Clock::now() - s->known[i].since > kKeepAddresses) {
      s->known.erase(s->known.begin() + static_cast<ptrdiff_t>(i));
      return std::nullopt;
    }
    return s->known[i].addresses;
  }
  return std::nullopt;
}

std::shared_ptr<Lookup> DirectPool::lookup(const wire::Route& route, const std::string& key) {
  Shelf* s = shelf();
  std::lock_guard lock(s->m);
  std::erase_if(s->looking_up, [](const auto& entry) { return entry.second.expired(); });
  for (const auto& [k, weak] : s->looking_up) {
    if (k != key) continue;
    if (auto pending = weak.lock(); pending && !pending->done()) return pending;
  }
  auto fresh = Lookup::start(route.host, route.port);
  s->looking_up.emplace_back(key, fresh);
  return fresh;
}

void DirectPool::learned(const std::string& key, Addresses addresses) {
  Shelf* s = shelf();
  std::lock_guard lock(s->m);
  std::erase_if(s->known, [&](const Known& k) { return k.key == key; });
  if (s->known.size() >= kMaxKnown) s->known.erase(s->known.begin());
  s->known.push_back(Known{key, std::move(addresses), Clock::now()});
}

void DirectPool::arm_sweep(Shelf* s, Clock::time_point when) {
  auto timer = std::make_shared<asio::steady_timer>(rt::io(), when);
  timer->async_wait([timer, weak = weak_from_this(), s](const asio::error_code&) {
    auto self = weak.lock();
    // A shelf of the process before a fork() is never touched again.
    if (!self || self->shelf_.load(std::memory_order_acquire) != s) return;
    self->sweep();
  });
}

void DirectPool::sweep() {
  Shelf* s = shelf();
  std::vector<int> closing;
  std::optional<Clock::time_point> again;
  {
    std::lock_guard lock(s->m);
    const auto now = Clock::now();
    size_t drop = 0;
    while (s->idle.size() - drop > kMaxIdle && s->idle[drop].since + kBurstGrace <= now) {
      closing.push_back(s->idle[drop].connection.fd);
      ++drop;
    }
    s->idle.erase(s->idle.begin(), s->idle.begin() + static_cast<ptrdiff_t>(drop));
    if (s->idle.size() > kMaxIdle) {
      again = s->idle.front().since + kBurstGrace;
    } else {
      s->sweep_armed = false;
    }
  }
  for (int fd : closing) ::close(fd);
  if (again) arm_sweep(s, *again);
}

std::optional<wire::Route> direct_route(const ClientOptions& options, const Request& request) {
  // Extra roots matter only for TLS, which never goes this way.
  auto route = wire::plain_route(request.url);
  if (!route || wire::uses_proxy(options.proxy, request.url, route->host)) return std::nullopt;
  return route;
}

std::expected<Request, Error> follow(const Request& request, const Response& answer,
                                     const std::string& first_url, int followed,
                                     const Limit& limit) {
  if (followed >= wire::kMaxRedirects) {
    return std::unexpected(Error{ErrorKind::kNetwork, std::string(wire::kTooManyRedirects)});
  }
  auto next = wire::redirected(request, answer, first_url);
  if (!next) return std::unexpected(Error{ErrorKind::kNetwork, "Weird server reply"});
  if (auto left = limit.left()) next->timeout = *left;
  return std::move(*next);
}

std::optional<Outcome> send_here(const ClientOptions& options, DirectPool& pool,
                                 Request& request, Interrupt interrupt) {
  auto route = direct_route(options, request);
  if (!route) return std::nullopt;
  const Limit limit(timeout_of(options, request));
  const bool head = request.method == "HEAD";
  std::string first_url;
  for (int followed = 0;; ++followed) {
    const std::string bytes = wire::request_bytes(request, *route, options.user_agent);
    const std::string key = route->key();
    std::optional<Outcome> outcome;
    bool redirect = false;
    for (int attempt = 0; !outcome; ++attempt) {
      Fd fd;
      bool reused = false;
      int family = 0;
      if (attempt == 0) {
        DirectPool::Connection c = pool.take(key);
        fd = Fd(c.fd);
        family = c.family;
        reused = fd.get() >= 0;
      }
      if (!reused) {
        auto made = connect_here(*route, pool, limit, interrupt);
        if (!made) return std::unexpected(std::move(made.error()));
        fd = std::move(made->first);
        family = made->second;
      }
      wire::ResponseParser parser(head);
      bool retry = false;
      outcome = exchange_here(fd, reused, bytes, limit, interrupt, parser, retry);
      if (retry) continue;
      if (outcome->has_value() && parser.keep_alive()) pool.put(key, {fd.release(), family});
      redirect = outcome->has_value() && parser.redirect();
    }
    if (!redirect) return outcome;
    if (first_url.empty()) first_url = request.url;
    auto next = follow(request, **outcome, first_url, followed, limit);
    if (!next) return std::unexpected(std::move(next.error()));
    request = std::move(*next);
    route = direct_route(options, request);
    if (!route) return std::nullopt;
  }
}

// ---- on the runtime ----

namespace {

auto tuple_token() { return asio::experimental::as_tuple(asio::use_awaitable); }

// What the time limit's timer shares with the exchange: it closes nothing itself, it only
// cancels what the exchange is waiting for, and the exchange sees the flag when it resumes.
struct Wire {
  explicit Wire(const asio::any_io_executor& ex) : socket(ex) {}
  asio::ip::tcp::socket socket;
  // Waited on while a connection is made (a name looked up, addresses tried): the lookup's end,
  // an attempt's end, the time limit or the task's cancellation cancel it. Made only for a fresh
  // connection: most exchanges reuse one.
  std::unique_ptr<asio::steady_timer> wake;
  bool timed_out = false;

  void stop_waiting() {
    asio::error_code ignored;
    socket.cancel(ignored);
    if (wake) wake->cancel();
  }
};

asio::ip::tcp protocol_of(int family) {
  return family == AF_INET6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4();
}

asio::ip::tcp::endpoint endpoint_of(const Address& a) {
  asio::ip::tcp::endpoint e;
  std::memcpy(e.data(), &a.storage, a.size);
  e.resize(a.size);
  return e;
}

// The addresses of the route: of an IP literal at once, of a name as the pool last found them
// or from a lookup that the task waits for on the wire's wake timer, without holding its worker.
rt::Task<std::expected<Addresses, Error>> resolve_on_runtime(std::shared_ptr<Wire> w,
                                                            DirectPool& pool,
                                                            const wire::Route& route,
                                                            const Limit& limit) {
  auto found = addresses_now(pool, route);
  if (!found) co_return std::unexpected(std::move(found.error()));
  if (auto* addresses = std::get_if<Addresses>(&*found)) co_return std::move(*addresses);
  std::shared_ptr<Lookup> lookup = std::get<std::shared_ptr<Lookup>>(std::move(*found));
  const asio::any_io_executor ex = w->socket.get_executor();
  // The wake-up is posted to the task's strand, so it comes after the wait below has begun.
  lookup->when_done([weak = std::weak_ptr<Wire>(w), ex] {
    asio::post(ex, [weak] {
      if (auto held = weak.lock(); held && held->wake) held->wake->cancel();
    });
  });
  while (!lookup->done()) {
    co_await w->wake->async_wait(tuple_token());
    if (w->timed_out) co_return std::unexpected(resolve_timed_out(limit));
    if (lookup->done()) break;
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) {
      co_return std::unexpected(cancelled_error());
    }
  }
  co_return looked_up(pool, route, *lookup);
}

// The lanes' sockets of a connect on the runtime (see connect_here) and how each lane's current
// attempt ended. The ends arrive on the task's strand and wake the exchange's wait.
struct Race {
  explicit Race(const asio::any_io_executor& ex)
      : sockets{asio::ip::tcp::socket(ex), asio::ip::tcp::socket(ex)} {}
  std::array<asio::ip::tcp::socket, 2> sockets;
  std::array<std::optional<asio::error_code>, 2> ended;
  std::array<int, 2> family{};
  // Counts each lane's attempts: the end of one given up on (its socket closed) comes late.
  std::array<unsigned, 2> attempt{};
  bool over = false;  // a winner was taken, or the exchange gave up: later ends mean nothing
};

// Starts connecting the lane to its next address, closing its last attempt: false when it has
// none left.
bool race_next(const std::shared_ptr<Race>& race, const std::shared_ptr<Wire>& w, Lanes& lanes,
               int lane) {
  asio::ip::tcp::socket& socket = race->sockets[lane];
  asio::error_code ignored;
  if (socket.is_open()) socket.close(ignored);
  race->ended[lane].reset();
  const Address* a = lanes.next(lane);
  if (!a) return false;
  race->family[lane] = a->family();
  socket.async_connect(endpoint_of(*a), [race, lane, n = ++race->attempt[lane],
                                         weak = std::weak_ptr<Wire>(w)](const asio::error_code& ec) {
    if (race->over || n != race->attempt[lane]) return;
    race->ended[lane] = ec;
    if (auto held = weak.lock(); held && held->wake) held->wake->cancel();
  });
  return true;
}

// Connects the wire's socket afresh: nothing, or the failure. A coroutine of its own, so that
// the lookup and the addresses take no room in the exchange while it waits for the answer.
rt::Task<std::optional<Error>> connect_fresh(std::shared_ptr<Wire> w, DirectPool& pool,
                                             const wire::Route& route, const Limit& limit,
                                             int& family) {
  const asio::any_io_executor ex = w->socket.get_executor();
  w->wake = std::make_unique<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
  auto addresses = co_await resolve_on_runtime(w, pool, route, limit);
  if (!addresses) {
    w->wake.reset();
    co_return std::move(addresses.error());
  }
  Lanes lanes(*addresses, limit);
  auto race = std::make_shared<Race>(ex);
  std::array<bool, 2> busy{race_next(race, w, lanes, 0), false};
  const auto state = co_await asio::this_coro::cancellation_state;
  std::optional<Error> failed;
  int winner = -1;
  while (winner < 0 && !failed) {
    for (int lane : {0, 1}) {
      if (!busy[lane] || !race->ended[lane]) continue;
      if (!*race->ended[lane]) {
        winner = lane;
        break;
      }
      busy[lane] = race_next(race, w, lanes, lane);
    }
    if (winner >= 0) break;
    const auto now = Clock::now();
    for (int lane : {0, 1}) {
      if (busy[lane] && lanes.overdue(lane, now)) busy[lane] = race_next(race, w, lanes, lane);
    }
    if (lanes.second_due(busy[0], now)) {
      busy[1] = race_next(race, w, lanes, 1);
      continue;
    }
    if (!busy[0] && !busy[1]) {
      failed = connect_failed(route, limit);
      break;
    }
    // The time limit or a cancellation may have come while the task was not waiting here.
    const auto stopped = [&] {
      return w->timed_out || state.cancelled() != asio::cancellation_type::none;
    };
    if (!stopped()) {
      w->wake->expires_at(lanes.next_due(busy));
      co_await w->wake->async_wait(tuple_token());
    }
    if (w->timed_out) {
      failed = connect_timed_out(limit);
    } else if (stopped()) {
      failed = cancelled_error();
    }
  }
  race->over = true;
  if (winner >= 0) {
    asio::error_code ignored;
    if (w->socket.is_open()) w->socket.close(ignored);
    w->socket = std::move(race->sockets[winner]);
    family = race->family[winner];
    tune(w->socket.native_handle());
  }
  for (auto& socket : race->sockets) {
    asio::error_code ignored;
    if (socket.is_open()) socket.close(ignored);
  }
  w->wake.reset();
  co_return failed;
}

// What a wait for the socket that ended with `ec` means: nothing when the socket is to be
// tried (a fault shows in the send or read itself), or the end of the exchange.
std::optional<Outcome> after_wait(const Wire& w, const asio::error_code& ec, const Limit& limit,
                                  const wire::ResponseParser& parser) {
  if (w.timed_out) return std::unexpected(timed_out(limit, parser));
  if (ec == asio::error::operation_aborted) return std::unexpected(cancelled_error());
  return std::nullopt;
}

// Takes the redirect that `result` holds: the request it leads to replaces `request`, and its
// route `route`, or `result` becomes the failure to follow it. False when the next request must
// go through curl. Outside the coroutine, so that its temporaries take no room in its frame.
bool next_hop(const ClientOptions& options, Request& request, wire::Route& route,
              std::optional<Outcome>& result, std::string& first_url, int followed,
              const Limit& limit) {
  if (first_url.empty()) first_url = request.url;
  auto next = follow(request, **result, first_url, followed, limit);
  result.reset();
  if (!next) {
    result = std::unexpected(std::move(next.error()));
    return true;
  }
  request = std::move(*next);
  auto r = direct_route(options, request);
  if (!r) return false;
  route = std::move(*r);
  return true;
}

rt::Task<Outcome> hand_over(std::move_only_function<rt::Task<Outcome>(Request)>& via_curl,
                            Request& request) {
  return via_curl(std::move(request));
}

}  // namespace

// Every local of a coroutine lives in its frame for as long as the exchange waits, a thousand
// times over with a thousand in flight: the lookup and connect are a coroutine of their own,
// and bytes are sent and read by plain calls whose buffers live on the worker's stack.
rt::Task<Outcome> send_direct(std::shared_ptr<DirectPool> pool,
                              std::shared_ptr<const ClientOptions> options, Request request,
                              wire::Route route,
                              std::move_only_function<rt::Task<Outcome>(Request)> via_curl,
                              Redirects redirects) {
  auto ex = co_await asio::this_coro::executor;
  const Limit limit(timeout_of(*options, request));
  const bool head = request.method == "HEAD";
  auto wire_state = std::make_shared<Wire>(ex);
  asio::steady_timer timer(ex);
  if (limit.deadline) {
    timer.expires_at(*limit.deadline);
    timer.async_wait([w = wire_state](const asio::error_code& ec) {
      if (ec) return;
      w->timed_out = true;
      w->stop_waiting();
    });
  }
  asio::ip::tcp::socket& socket = wire_state->socket;
  std::string first_url = std::move(redirects.first_url);
  std::optional<Outcome> result;
  bool to_curl = false;
  for (int followed = redirects.followed; !result && !to_curl; ++followed) {
    const std::string key = route.key();
    bool redirect = false;
    for (int attempt = 0; !result; ++attempt) {
      bool reused = false;
      int family = 0;
      asio::error_code ec;
      if (socket.is_open()) socket.close(ec);
      if (attempt == 0) {
        if (DirectPool::Connection c = pool->take(key); c.fd >= 0) {
          family = c.family;
          socket.assign(protocol_of(c.family), c.fd, ec);
          if (ec) ::close(c.fd);
          reused = !ec;
        }
      }
      if (!reused) {
        if (auto failed = co_await connect_fresh(wire_state, *pool, route, limit, family)) {
          result = std::unexpected(std::move(*failed));
          break;
        }
      }

      wire::ResponseParser parser(head);
      bool retry = false;
      {
        // Built per attempt and dropped once sent: a long prompt is not held twice while the
        // answer is awaited.
        std::string bytes = wire::request_bytes(request, route, options->user_agent);
        size_t sent = 0;
        int err = 0;
        for (;;) {
          Sent s = send_available(socket.native_handle(), bytes, sent, err);
          if (s == Sent::kAll) break;
          if (s == Sent::kFailed) {
            if (reused) {
              retry = true;
            } else {
              result = std::unexpected(send_failed(err));
            }
            break;
          }
          auto [wec] = co_await socket.async_wait(asio::socket_base::wait_write, tuple_token());
          if ((result = after_wait(*wire_state, wec, limit, parser))) break;
        }
      }
      // The answer cannot be there yet: wait before the first read.
      while (!result && !retry) {
        auto [rec] = co_await socket.async_wait(asio::socket_base::wait_read, tuple_token());
        if ((result = after_wait(*wire_state, rec, limit, parser))) break;
        switch (read_available(socket.native_handle(), reused, parser, limit, result)) {
          case Received::kWait:
          case Received::kDone:
            break;
          case Received::kResend:
            retry = true;
            break;
        }
      }
      if (retry) continue;
      if (result->has_value() && parser.keep_alive()) {
        asio::error_code rec;
        int fd = socket.release(rec);
        if (!rec) pool->put(key, {fd, family});
      }
      redirect = result->has_value() && parser.redirect();
    }
    if (!redirect) break;
    to_curl = !next_hop(*options, request, route, result, first_url, followed, limit);
  }
  timer.cancel();
  if (to_curl) co_return co_await hand_over(via_curl, request);
  co_return std::move(*result);
}

}  // namespace bw::http
