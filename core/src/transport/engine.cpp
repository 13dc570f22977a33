#include "transport/engine.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "runtime/per_process.h"

namespace bw::http {
namespace {

// Connections each client's pool keeps open for reuse (curl's own default grows with the
// transfers in flight, so a burst of thousands of requests left thousands of idle sockets and
// their buffers behind). Beyond this a finished transfer closes its connection; above this
// many concurrent requests to one host, connections are opened afresh.
constexpr long kMaxIdleConnections = 256;
// Transfers in flight at once that count as a burst, whose freed memory is handed back to the
// system once it has drained; under steady load, freed memory is handed back after this many
// transfers.
constexpr size_t kBurst = 256;
constexpr size_t kReleasePeriod = 8192;

}  // namespace

struct Engine::Watcher {
  Watcher(const rt::Strand& strand, curl_socket_t s) : fd(s), sd(strand) {}
  curl_socket_t fd;
  // Watches fd; never closes it (released before drop). Typed on the strand rather than
  // a polymorphic executor: one per connection, and its waits carry the executor too.
  asio::posix::basic_stream_descriptor<rt::Strand> sd;
  int want = 0;                       // CURL_POLL_IN / CURL_POLL_OUT bits
  bool waiting[2] = {false, false};   // a wait is queued for [read, write]
  bool gone = false;
};

namespace {
rt::PerProcess<Engine> g_engines;  // leaked, like the runtime they run on

Error inherited_error() {
  return Error{ErrorKind::kNetwork, "connection opened by the parent process before fork()"};
}
}  // namespace

Engine& Engine::instance() {
  return g_engines.get([](Engine*) { return new Engine(); });
}

Engine* Engine::current() { return g_engines.peek(); }

Engine::Engine()
    : strand_(asio::make_strand(rt::io())), timer_(strand_), burst_(kBurst, kReleasePeriod) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  multi_ = curl_multi_init();
  curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Engine::on_socket);
  curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Engine::on_timer);
  curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
  curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, kMaxIdleConnections);
}

void Engine::start(std::shared_ptr<Transfer> transfer, Completion<Transfer::Outcome> done) {
  asio::post(strand_, [this, t = std::move(transfer), d = std::move(done)]() mutable {
    std::optional<Error> error = t->begin(this, std::move(d));
    if (!error) {
      CURL* easy = t->easy();
      curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &Engine::on_open_socket);
      curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &Engine::on_close_socket);
      curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, this);
      CURLMcode mc = curl_multi_add_handle(multi_, easy);
      if (mc == CURLM_OK) {
        running_.emplace(t.get(), t);
        burst_.started(running_.size());
        return;
      }
      error = Error{ErrorKind::kNetwork, curl_multi_strerror(mc)};
    }
    t->fail(std::move(*error));
  });
}

void Engine::abort(std::shared_ptr<Transfer> transfer) {
  asio::post(strand_, [this, t = std::move(transfer)] {
    // One that has ended has delivered its ending; one started before a fork() is not ours.
    if (remove(*t)) t->fail(cancelled_error());
  });
}

void Engine::next_block(std::shared_ptr<Transfer> transfer,
                        Completion<Transfer::BlockOutcome> done, uint64_t waiter_id) {
  asio::post(strand_, [this, t = std::move(transfer), d = std::move(done), waiter_id]() mutable {
    if (t->engine() != nullptr && t->engine() != this) {
      // Opened before a fork(): only the parent may read its connection.
      d(std::unexpected(inherited_error()));
      return;
    }
    t->wait(std::move(d), waiter_id);
  });
}

void Engine::cancel_wait(std::shared_ptr<Transfer> transfer, uint64_t waiter_id) {
  asio::post(strand_, [t = std::move(transfer), waiter_id] { t->cancel_wait(waiter_id); });
}

bool Engine::remove(Transfer& t) {
  auto it = running_.find(&t);
  if (it == running_.end()) return false;
  curl_multi_remove_handle(multi_, t.easy());
  running_.erase(it);  // may drop the engine's reference; callers hold their own
  if (burst_.finished(running_.size())) {
    // Off the strand: the walk over the heaps must not hold up the transfers.
    asio::post(rt::io(), [] { rt::release_free_memory(); });
  }
  return true;
}

int Engine::on_socket(CURL*, curl_socket_t fd, int what, void* self, void*) {
  auto* e = static_cast<Engine*>(self);
  if (what == CURL_POLL_REMOVE) {
    e->drop_watcher(fd);
    return 0;
  }
  std::shared_ptr<Watcher> w;
  if (auto it = e->watchers_.find(fd); it != e->watchers_.end()) {
    w = it->second;
  } else {
    w = std::make_shared<Watcher>(e->strand_, fd);
    asio::error_code ec;
    w->sd.assign(fd, ec);
    if (ec) return -1;
    e->watchers_.emplace(fd, w);
  }
  w->want = what;
  if (what & CURL_POLL_IN) e->arm(w, false);
  if (what & CURL_POLL_OUT) e->arm(w, true);
  return 0;
}

void Engine::arm(const std::shared_ptr<Watcher>& w, bool write) {
  if (w->waiting[write]) return;
  w->waiting[write] = true;
  const int poll_bit = write ? CURL_POLL_OUT : CURL_POLL_IN;
  const int select_bit = write ? CURL_CSELECT_OUT : CURL_CSELECT_IN;
  w->sd.async_wait(write ? asio::posix::descriptor_base::wait_write
                         : asio::posix::descriptor_base::wait_read,
                   [this, w, write, poll_bit, select_bit](asio::error_code ec) {
                     w->waiting[write] = false;
                     if (ec || w->gone) return;
                     socket_action(w->fd, select_bit);
                     if (!w->gone && (w->want & poll_bit)) arm(w, write);
                   });
  // The reactor is edge-triggered: readiness that arrived before this wait was queued raises
  // no new event, so look once now and act on it if it is already there.
  pollfd p{w->fd, static_cast<short>(write ? POLLOUT : POLLIN), 0};
  if (::poll(&p, 1, 0) > 0 && p.revents != 0) {
    asio::post(strand_, [this, w, poll_bit, select_bit] {
      if (!w->gone && (w->want & poll_bit)) socket_action(w->fd, select_bit);
    });
  }
}

void Engine::drop_watcher(curl_socket_t fd) {
  auto it = watchers_.find(fd);
  if (it == watchers_.end()) return;
  it->second->gone = true;
  it->second->sd.release();  // cancels the queued waits and leaves fd open
  watchers_.erase(it);
}

curl_socket_t Engine::on_open_socket(void*, curlsocktype, curl_sockaddr* address) {
  // Close-on-exec from the start: a child process started meanwhile on another thread (an MCP
  // server, a user's subprocess) would otherwise keep the connection open after we close it.
  int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  return fd < 0 ? CURL_SOCKET_BAD : fd;
}

int Engine::on_close_socket(void* self, curl_socket_t fd) {
  static_cast<Engine*>(self)->drop_watcher(fd);
  return ::close(fd);
}

int Engine::on_timer(CURLM*, long timeout_ms, void* self) {
  static_cast<Engine*>(self)->set_timer(timeout_ms);
  return 0;
}

void Engine::set_timer(long timeout_ms) {
  uint64_t generation = ++timer_generation_;
  if (timeout_ms < 0) {
    timer_.cancel();
    return;
  }
  timer_.expires_after(std::chrono::milliseconds(timeout_ms));
  timer_.async_wait([this, generation](asio::error_code ec) {
    if (ec || generation != timer_generation_) return;
    socket_action(CURL_SOCKET_TIMEOUT, 0);
    // curl reports a deadline only when it changes. If the timer fired a little before
    // curl's own clock reached the deadline, nothing expired and curl keeps the same
    // deadline without calling back: ask for it, or the transfer would wait forever.
    if (generation == timer_generation_) {
      long next = -1;
      curl_multi_timeout(multi_, &next);
      if (next >= 0) set_timer(std::max(next, 1L));
    }
  });
}

void Engine::socket_action(curl_socket_t fd, int mask) {
  int running = 0;
  curl_multi_socket_action(multi_, fd, mask, &running);
  drain_messages();
}

void Engine::drain_messages() {
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    Transfer* t = nullptr;
    curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &t);
    auto it = running_.find(t);
    if (it == running_.end()) continue;
    std::shared_ptr<Transfer> keep = it->second;
    CURLcode code = msg->data.result;
    remove(*keep);
    keep->finish(code);  // curl keeps the status and error text after the removal
  }
}

Client::State::~State() {
  // A pool made by the process this one was forked from holds that process's connections.
  if (share == nullptr || share_engine != Engine::current()) return;
  // Every transfer using the share has released its easy handle on the strand already.
  asio::post(Engine::instance().strand(), [s = share] { curl_share_cleanup(s); });
}

}  // namespace bw::http
