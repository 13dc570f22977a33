// The process-wide libcurl multi engine and the transfers it runs.
//
// Everything that touches curl (the multi handle, easy handles, share handles, the socket
// watchers and the timer) is confined to one strand of the runtime. Public entry points may
// be called from any thread; they post to the strand. Results leave the strand only through
// the Completion callbacks, which post to the waiting operation's own executor.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <unordered_map>

#include "runtime/memory.h"
#include "runtime/runtime.h"
#include "transport/transfer.h"

namespace bw::http {

// One engine per process: a child made by fork() gets its own on first use and never touches
// the parent's (its multi handle, its sockets and the transfers it was running stay with the
// parent; runtime/per_process.h). A transfer or a stream opened in the parent fails in the
// child with a network error instead of reading from the parent's connection.
class Engine {
 public:
  static Engine& instance();
  // This process's engine, or nullptr when none has been made here yet.
  static Engine* current();

  const rt::Strand& strand() const { return strand_; }

  // Any thread. Queues the transfer; `done` receives its result (see Transfer) or the failure
  // that ended it, exactly once.
  void start(std::shared_ptr<Transfer> transfer, Completion<Transfer::Outcome> done);
  // Any thread. Stops the transfer if it is still running and completes whatever waits on it
  // with kCancelled.
  void abort(std::shared_ptr<Transfer> transfer);
  // Any thread. Waits for the next body block of a streaming transfer.
  void next_block(std::shared_ptr<Transfer> transfer, Completion<Transfer::BlockOutcome> done,
                  uint64_t waiter_id);
  // Any thread. Abandons the wait `waiter_id` if it is still pending.
  void cancel_wait(std::shared_ptr<Transfer> transfer, uint64_t waiter_id);

 private:
  struct Watcher;

  Engine();
  static int on_socket(CURL* easy, curl_socket_t fd, int what, void* self, void* socketp);
  static int on_timer(CURLM* multi, long timeout_ms, void* self);
  static curl_socket_t on_open_socket(void* self, curlsocktype purpose, curl_sockaddr* address);
  static int on_close_socket(void* self, curl_socket_t fd);

  void set_timer(long timeout_ms);
  void arm(const std::shared_ptr<Watcher>& w, bool write);
  void drop_watcher(curl_socket_t fd);
  void socket_action(curl_socket_t fd, int mask);
  void drain_messages();
  // Takes the transfer out of the multi handle; false when this engine is not running it.
  bool remove(Transfer& transfer);

  CURLM* multi_ = nullptr;
  rt::Strand strand_;
  asio::steady_timer timer_;
  uint64_t timer_generation_ = 0;
  std::unordered_map<curl_socket_t, std::shared_ptr<Watcher>> watchers_;
  std::unordered_map<Transfer*, std::shared_ptr<Transfer>> running_;
  rt::BurstTracker burst_;
};

}  // namespace bw::http
