/*
 * Exports finished spans through one current Pipeline per process, held in a slot that configure()
 * and shutdown() swap. Producer threads queue spans under a mutex, and a coroutine on the
 * pipeline's strand waits for work, lets a batch fill unless it is urgent, then sends batches one
 * request at a time. A stopped pipeline drains until its deadline, then drops what is left.
 * flush() and shutdown() block on a condition variable that moves when spans settle or the loop
 * ends.
 */
#include "telemetry/exporter.h"

#include <fmt/format.h>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "diagnostics/diagnostics.h"
#include "runtime/per_process.h"
#include "runtime/runtime.h"
#include "telemetry/metrics_exporter.h"
#include "transport/http_client.h"

namespace bw::telemetry {

namespace detail {
// Mirrors whether this process's slot holds a pipeline; written by replace() and when a slot is
// built.
std::atomic<bool> g_export_enabled{false};
}

namespace {

using Clock = std::chrono::steady_clock;

// How long spans queued under replaced settings may still take to go out.
constexpr std::chrono::milliseconds kReplacedDrain{2000};
constexpr const char* kScopeName = "brasswick";

// Exported counts spans answered with a 2xx status; dropped counts spans lost to a full queue, no
// pipeline, a failed request or a deadline; failed counts requests, not spans.
std::atomic<uint64_t> g_exported{0};
std::atomic<uint64_t> g_dropped{0};
std::atomic<uint64_t> g_failed{0};
// -1: no override; 0/1: the capture_prompts argument.
std::atomic<int> g_capture{-1};

void debug(std::string message) {
  diag::emit(diag::Event{diag::Level::kDebug, "brasswick::telemetry", std::move(message)});
}

class Pipeline : public std::enable_shared_from_this<Pipeline> {
 public:
  Pipeline(ExportSettings settings, std::shared_ptr<http::Client> http)
      : settings_(std::move(settings)),
        http_(std::move(http)),
        strand_(asio::make_strand(rt::io())),
        timer_(strand_) {}

  void start() { asio::co_spawn(strand_, run(shared_from_this()), asio::detached); }

  const ExportSettings& settings() const { return settings_; }

  void offer(SpanData span) {
    bool kick = false;
    {
      std::lock_guard lock(mu_);
      // Rejected spans never enter accepted_, so flush() does not wait for them.
      if (stopping_ || queue_.size() >= settings_.max_queue) {
        ++unreported_drops_;
        g_dropped.fetch_add(1, std::memory_order_relaxed);
        return;
      }
      queue_.push_back(std::move(span));
      ++accepted_;
      // A wake is needed only when the queue leaves empty (the loop may be in its hour-long sleep)
      // or reaches max_batch: with max_batch 512, only the 1st and 512th spans wake it.
      kick = queue_.size() == 1 || queue_.size() == settings_.max_batch;
    }
    if (kick) wake();
  }

  // Sends what is queued, then ends; whatever is still queued at `deadline` is dropped.
  void stop(Clock::time_point deadline) {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      // The earliest deadline wins; a later stop() cannot extend it.
      if (!stop_deadline_ || deadline < *stop_deadline_) stop_deadline_ = deadline;
    }
    wake();
  }

  bool wait_settled(Clock::time_point deadline) {
    std::unique_lock lock(mu_);
    // Only spans accepted before this call are awaited; later ones are not.
    const uint64_t target = accepted_;
    if (settled_ >= target) return true;
    // A waiter makes urgent() true, so the loop skips the schedule delay.
    ++flush_waiters_;
    lock.unlock();
    wake();
    lock.lock();
    // finished_ ends the wait too, since a finished loop settles nothing more.
    const bool done =
        changed_.wait_until(lock, deadline, [&] { return settled_ >= target || finished_; });
    --flush_waiters_;
    return done && settled_ >= target;
  }

  void wait_finished(Clock::time_point deadline) {
    std::unique_lock lock(mu_);
    changed_.wait_until(lock, deadline, [&] { return finished_; });
  }

 private:
  // The shared pointer keeps the pipeline alive after replace(); finish() runs on return and on
  // any std::exception, releasing blocked waiters.
  static rt::Task<void> run(std::shared_ptr<Pipeline> self) {
    try {
      co_await self->loop();
    } catch (const std::exception& e) {
      debug(fmt::format("telemetry export stopped: {}", e.what()));
    }
    self->finish();
  }

  // Waits for spans or a stop, lets the batch fill unless urgent, then drains the queue.
  rt::Task<void> loop() {
    for (;;) {
      while (!has_work()) co_await sleep_until(Clock::now() + std::chrono::hours(1));
      // Let a batch fill up, unless one is full already or someone waits for it.
      const auto due = Clock::now() + settings_.schedule_delay;
      while (!urgent() && Clock::now() < due) co_await sleep_until(due);
      for (;;) {
        // The next batch is taken only after the previous request completes.
        std::vector<SpanData> batch = take_batch();
        if (batch.empty()) break;
        const size_t n = batch.size();
        co_await export_batch(std::move(batch));
        // Settled whatever the outcome, so flush() treats failed spans as done.
        settle(n);
      }
      if (stopped_and_empty()) co_return;
    }
  }

  rt::Task<void> sleep_until(Clock::time_point when) {
    // A wake posted before this wait began leaves woken_ set; returning at once keeps it from
    // being lost, since its cancel() found no wait to stop.
    if (woken_) {
      woken_ = false;
      co_return;
    }
    timer_.expires_at(when);
    co_await timer_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    woken_ = false;
  }

  // Interrupts the loop's current wait, so that it looks at the queue again.
  void wake() {
    // Posted to the strand, where timer_ and woken_ live; the captured pointer keeps the pipeline
    // alive until it runs.
    asio::post(strand_, [self = shared_from_this()] {
      self->woken_ = true;
      self->timer_.cancel();
    });
  }

  bool has_work() {
    std::lock_guard lock(mu_);
    // A stop counts as work so an idle stopped loop reaches its exit check.
    return !queue_.empty() || stopping_;
  }

  bool urgent() {
    std::lock_guard lock(mu_);
    return queue_.size() >= settings_.max_batch || stopping_ || flush_waiters_ > 0;
  }

  bool stopped_and_empty() {
    std::lock_guard lock(mu_);
    return stopping_ && queue_.empty();
  }

  std::vector<SpanData> take_batch() {
    std::vector<SpanData> batch;
    uint64_t drops = 0;
    {
      std::lock_guard lock(mu_);
      // Past the stop deadline the whole queue is dropped and settled, releasing flush() waiters.
      if (stop_deadline_ && Clock::now() >= *stop_deadline_ && !queue_.empty()) {
        g_dropped.fetch_add(queue_.size(), std::memory_order_relaxed);
        unreported_drops_ += queue_.size();
        settled_ += queue_.size();
        queue_.clear();
        changed_.notify_all();
      }
      // E.g. 1200 queued with max_batch 512 gives batches of 512, 512 and 176.
      const size_t n = std::min(queue_.size(), settings_.max_batch);
      batch.reserve(n);
      for (size_t i = 0; i < n; ++i) {
        batch.push_back(std::move(queue_.front()));
        queue_.pop_front();
      }
      drops = std::exchange(unreported_drops_, 0);
    }
    if (drops > 0) {
      debug(fmt::format("telemetry: {} spans dropped (export queue full or shutting down)",
                        drops));
    }
    return batch;
  }

  void settle(size_t n) {
    std::lock_guard lock(mu_);
    settled_ += n;
    changed_.notify_all();
  }

  void finish() {
    std::lock_guard lock(mu_);
    // Leftovers, also after an exception, are dropped and settled; stopping_ makes offer() refuse
    // further spans.
    g_dropped.fetch_add(queue_.size(), std::memory_order_relaxed);
    settled_ += queue_.size();
    queue_.clear();
    stopping_ = true;
    finished_ = true;
    changed_.notify_all();
  }

  rt::Task<void> export_batch(std::vector<SpanData> batch) {
    http::Request request;
    request.method = "POST";
    request.url = settings_.traces_url;
    request.headers = settings_.headers;
    request.headers.emplace_back("Content-Type", "application/x-protobuf");
    request.body = encode_export_request(settings_.resource, kScopeName, batch);
    auto limit = settings_.export_timeout;
    {
      std::lock_guard lock(mu_);
      if (stop_deadline_) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*stop_deadline_ -
                                                                          Clock::now());
        // Under a stop deadline the request gets the time left, clamped between 1 ms and
        // export_timeout: with 10 s configured and 300 ms left, 300 ms; with the deadline past, 1
        // ms.
        limit = std::clamp(left, std::chrono::milliseconds(1), limit);
      }
    }
    request.timeout = limit;
    std::shared_ptr<http::Client> http = http_;
    auto response = co_await http->send(std::move(request));
    if (!response) {
      fail(batch.size(), fmt::format("telemetry export failed: {}", response.error().message));
    } else if (response->status < 200 || response->status > 299) {
      fail(batch.size(),
           fmt::format("telemetry export rejected by the collector: status {}", response->status));
    } else {
      g_exported.fetch_add(batch.size(), std::memory_order_relaxed);
    }
  }

  // Its spans are counted as dropped; nothing is retried.
  void fail(size_t spans, std::string message) {
    g_failed.fetch_add(1, std::memory_order_relaxed);
    g_dropped.fetch_add(spans, std::memory_order_relaxed);
    debug(std::move(message));
  }

  const ExportSettings settings_;
  const std::shared_ptr<http::Client> http_;
  rt::Strand strand_;
  asio::steady_timer timer_;  // strand only
  bool woken_ = false;        // strand only

  std::mutex mu_;
  std::condition_variable changed_;  // settled_ or finished_ moved
  std::deque<SpanData> queue_;       // guarded by mu_
  uint64_t accepted_ = 0;            // guarded by mu_; spans ever queued
  uint64_t settled_ = 0;             // guarded by mu_; of those, sent, failed or dropped
  uint64_t unreported_drops_ = 0;    // guarded by mu_
  int flush_waiters_ = 0;            // guarded by mu_
  bool stopping_ = false;            // guarded by mu_
  std::optional<Clock::time_point> stop_deadline_;  // guarded by mu_
  bool finished_ = false;            // guarded by mu_; the loop has ended
};

struct Current {
  std::mutex mu;
  std::shared_ptr<Pipeline> pipeline;  // guarded by mu
};

// Options come from the environment with export_timeout as the timeout; null, with a warning, when
// the client cannot be built.
std::shared_ptr<http::Client> make_http(const ExportSettings& settings) {
  http::ClientOptions options = http::ClientOptions::from_env();
  options.user_agent = "brasswick";
  options.timeout = settings.export_timeout;
  auto http = http::Client::create(std::move(options));
  if (!http) {
    diag::emit_warning("brasswick::telemetry",
                       "telemetry export disabled: could not build the HTTP client");
    return nullptr;
  }
  return std::move(*http);
}

std::shared_ptr<Pipeline> start_pipeline(ExportSettings settings,
                                         std::shared_ptr<http::Client> http) {
  auto pipeline = std::make_shared<Pipeline>(std::move(settings), std::move(http));
  pipeline->start();
  return pipeline;
}

// Leaked: spans may still arrive from runtime threads at exit. A child process made by fork()
// exports with the settings its parent had, through a pipeline of its own: the parent's runs
// on the parent's runtime, and the spans it had queued are the parent's to send.
rt::PerProcess<Current> g_current;

// Builds this process's slot on first use; given a parent slot with a pipeline, starts a new
// pipeline with the same settings and a freshly built client.
Current& current_slot() {
  return g_current.get([](Current* parent) {
    auto* c = new Current();
    // The parent's pointer is read without its lock, which a thread that is gone may hold: it
    // changes only under configure(), which no other thread runs while fork() copies memory.
    if (parent != nullptr && parent->pipeline != nullptr) {
      if (auto http = make_http(parent->pipeline->settings())) {
        c->pipeline = start_pipeline(parent->pipeline->settings(), std::move(http));
      }
    }
    // The flag turns off when the parent had no pipeline or the client failed.
    detail::g_export_enabled.store(c->pipeline != nullptr, std::memory_order_relaxed);
    return c;
  });
}

// Returns a copy, so the caller can keep using a pipeline that replace() swaps out.
std::shared_ptr<Pipeline> current() {
  Current& c = current_slot();
  std::lock_guard lock(c.mu);
  return c.pipeline;
}

std::shared_ptr<Pipeline> replace(std::shared_ptr<Pipeline> next) {
  Current& c = current_slot();
  std::lock_guard lock(c.mu);
  detail::g_export_enabled.store(next != nullptr, std::memory_order_relaxed);
  return std::exchange(c.pipeline, std::move(next));
}

}  // namespace

// Metrics share the new client, or turn off when settings are absent or the client fails. The old
// pipeline gets kReplacedDrain to send its queue and is not waited for. nullopt returns true.
bool configure(std::optional<ExportSettings> settings) {
  std::shared_ptr<Pipeline> next;
  bool ok = true;
  if (settings) {
    if (auto http = make_http(*settings)) {
      configure_metrics(settings, http);
      next = start_pipeline(std::move(*settings), std::move(http));
    } else {
      ok = false;
    }
  }
  if (!next) configure_metrics(std::nullopt, nullptr);
  if (auto old = replace(std::move(next))) old->stop(Clock::now() + kReplacedDrain);
  return ok;
}

void submit(SpanData span) {
  if (auto p = current()) {
    p->offer(std::move(span));
  } else {
    g_dropped.fetch_add(1, std::memory_order_relaxed);
  }
}

bool flush(std::chrono::milliseconds timeout) {
  auto p = current();
  return p == nullptr || p->wait_settled(Clock::now() + timeout);
}

void shutdown(std::chrono::milliseconds timeout) {
  // One absolute deadline: time used by shutdown_metrics() shortens what the span pipeline gets.
  const auto deadline = Clock::now() + timeout;
  shutdown_metrics(timeout);
  // Swapped out first, so spans submitted during shutdown count as dropped.
  auto old = replace(nullptr);
  if (!old) return;
  old->stop(deadline);
  old->wait_finished(deadline);
}

ExportStats stats() {
  return ExportStats{g_exported.load(std::memory_order_relaxed),
                     g_dropped.load(std::memory_order_relaxed),
                     g_failed.load(std::memory_order_relaxed)};
}

bool init(const OtelArgs& args) {
  // Stored as -1 for no argument, 0 for false and 1 for true.
  g_capture.store(args.capture_prompts ? (*args.capture_prompts ? 1 : 0) : -1,
                  std::memory_order_relaxed);
  auto env_otel = WickConfig::from_env().otel;
  return configure(resolve_settings(args, env_otel, config::system_env()));
}

std::optional<bool> capture_prompts_override() {
  int v = g_capture.load(std::memory_order_relaxed);
  if (v < 0) return std::nullopt;
  return v == 1;
}

}  // namespace bw::telemetry
