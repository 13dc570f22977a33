#include "telemetry/metrics_exporter.h"

#include <fmt/format.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "diagnostics/diagnostics.h"
#include "runtime/per_process.h"
#include "runtime/runtime.h"
#include "telemetry/otlp_proto.h"

namespace bw::telemetry {
namespace {

constexpr const char* kScopeName = "brasswick";
constexpr auto kUse = asio::experimental::as_tuple(asio::use_awaitable);

std::atomic<MetricsSource> g_source{nullptr};

void debug(std::string message) {
  diag::emit(diag::Event{diag::Level::kDebug, "brasswick::telemetry", std::move(message)});
}

class MetricsLoop : public std::enable_shared_from_this<MetricsLoop> {
 public:
  MetricsLoop(ExportSettings settings, std::shared_ptr<http::Client> http)
      : settings_(std::move(settings)),
        http_(std::move(http)),
        strand_(asio::make_strand(rt::io())),
        timer_(strand_) {}

  void start() { asio::co_spawn(strand_, run(shared_from_this()), asio::detached); }

  const ExportSettings& settings() const { return settings_; }
  const std::shared_ptr<http::Client>& http() const { return http_; }

  // Ends the loop; with `last_export`, after sending the totals once more. `done` is called
  // (on a runtime thread) when the loop has ended.
  void stop(bool last_export, std::function<void()> done) {
    asio::post(strand_, [self = shared_from_this(), last_export, done = std::move(done)]() mutable {
      self->stopping_ = true;
      self->last_export_ = last_export;
      self->on_done_ = std::move(done);
      self->timer_.cancel();
    });
  }

 private:
  static rt::Task<void> run(std::shared_ptr<MetricsLoop> self) {
    try {
      while (!self->stopping_) {
        self->timer_.expires_after(self->settings_.metric_interval);
        co_await self->timer_.async_wait(kUse);
        if (self->stopping_) break;
        co_await self->export_once();
      }
      if (self->last_export_) co_await self->export_once();
    } catch (const std::exception& e) {
      debug(fmt::format("metrics export stopped: {}", e.what()));
    }
    if (self->on_done_) self->on_done_();
  }

  rt::Task<void> export_once() {
    MetricsSource source = g_source.load(std::memory_order_acquire);
    if (source == nullptr) co_return;
    std::vector<MetricData> data = source();
    if (data.empty()) co_return;
    http::Request request;
    request.method = "POST";
    request.url = settings_.metrics_url;
    request.headers = settings_.headers;
    request.headers.emplace_back("Content-Type", "application/x-protobuf");
    request.body = encode_metrics_request(settings_.resource, kScopeName, data);
    request.timeout = settings_.export_timeout;
    auto response = co_await http_->send(std::move(request));
    if (!response) {
      debug(fmt::format("metrics export failed: {}", response.error().message));
    } else if (response->status < 200 || response->status > 299) {
      debug(fmt::format("metrics export rejected by the collector: status {}", response->status));
    }
  }

  const ExportSettings settings_;
  const std::shared_ptr<http::Client> http_;
  rt::Strand strand_;
  asio::steady_timer timer_;       // strand only
  bool stopping_ = false;          // strand only
  bool last_export_ = false;       // strand only
  std::function<void()> on_done_;  // strand only
};

struct Current {
  std::mutex mu;
  std::shared_ptr<MetricsLoop> loop;  // guarded by mu
};

// A child made by fork() exports with the settings its parent had, through a loop of its own on
// its own runtime: the parent's loop runs on the parent's runtime, which the child does not have.
rt::PerProcess<Current> g_current;

Current& current_slot() {
  return g_current.get([](Current* parent) {
    auto* c = new Current();  // leaked, as the span exporter's
    // The parent's pointer is read without its lock, which a thread that is gone may hold: it
    // changes only under configure_metrics(), which no other thread runs while fork() copies.
    if (parent != nullptr && parent->loop != nullptr) {
      c->loop = std::make_shared<MetricsLoop>(parent->loop->settings(), parent->loop->http());
      c->loop->start();
    }
    return c;
  });
}

std::shared_ptr<MetricsLoop> replace(std::shared_ptr<MetricsLoop> next) {
  Current& c = current_slot();
  std::lock_guard lock(c.mu);
  return std::exchange(c.loop, std::move(next));
}

}  // namespace

void detail::renew_metrics_export() { current_slot(); }

void set_metrics_source(MetricsSource source) { g_source.store(source, std::memory_order_release); }

void configure_metrics(const std::optional<ExportSettings>& settings,
                       std::shared_ptr<http::Client> http) {
  std::shared_ptr<MetricsLoop> next;
  if (settings && http) {
    next = std::make_shared<MetricsLoop>(*settings, std::move(http));
    next->start();
  }
  if (auto old = replace(std::move(next))) old->stop(false, nullptr);
}

void shutdown_metrics(std::chrono::milliseconds timeout) {
  auto old = replace(nullptr);
  if (!old) return;
  struct Done {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  auto state = std::make_shared<Done>();
  old->stop(true, [state] {
    std::lock_guard lock(state->mu);
    state->done = true;
    state->cv.notify_all();
  });
  std::unique_lock lock(state->mu);
  state->cv.wait_for(lock, timeout, [&] { return state->done; });
}

}  // namespace bw::telemetry
