#include "retry/retry.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <system_error>
#include <thread>

namespace bw {
namespace {

// Timers count nanoseconds in a signed 64-bit value: waits beyond a few centuries are cut
// down to one that the clock can represent (it still never ends in practice).
constexpr uint64_t kLongestWaitMs = uint64_t{1} << 42;  // ~139 years

uint64_t saturating_ms(double raw) {
  if (!(raw > 0)) return 0;  // negative, zero and NaN
  // 2^64 is exactly representable; anything at or above it saturates.
  if (raw >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(raw);
}

// The wait after failed attempt `attempt`, as far as timers can count it.
uint64_t wait_after_ms(const RetryConfig& config, uint64_t attempt) {
  return std::min(config.delay_for_attempt_ms(static_cast<uint32_t>(attempt)), kLongestWaitMs);
}

// What the attempts end with: the last retryable error.
WickError last_error(std::optional<WickError>& last) {
  if (!last) return WickError::other("Retry failed with no error captured");
  return std::move(*last);
}

rt::Task<void> throw_if_cancelled() {
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) {
    throw std::system_error(asio::error::operation_aborted);
  }
}

}  // namespace

uint64_t RetryConfig::delay_for_attempt_ms(uint32_t attempt) const {
  if (attempt == 0) return initial_delay_ms;
  // The exponent is applied by repeated squaring, as a 32-bit integer power.
  double factor = __builtin_powi(backoff_multiplier, static_cast<int>(attempt));
  double raw = static_cast<double>(initial_delay_ms) * factor;
  return std::min(saturating_ms(raw), max_delay_ms);
}

bool is_retryable(const WickError& error) {
  switch (error.kind()) {
    case WickError::Kind::kRateLimited:
    case WickError::Kind::kNetwork:
    case WickError::Kind::kTimeout:
      return true;
    case WickError::Kind::kApi:
      return error.status() >= 500;
    default:
      return false;
  }
}

rt::Task<std::expected<ChatCompletion, WickError>> with_retry_async(
    RetryConfig config, AsyncWickClient client, ChatCompletionRequest request) {
  std::optional<WickError> last;
  // 64-bit so that max_retries = UINT32_MAX still terminates.
  for (uint64_t attempt = 0; attempt <= config.max_retries; ++attempt) {
    auto result = co_await client.chat_completions(request);
    if (result || !is_retryable(result.error())) co_return result;
    // A cancelled request comes back as a (retryable) network error: stop here instead.
    co_await throw_if_cancelled();
    last = std::move(result.error());
    if (attempt < config.max_retries) co_await rt::sleep_ms(wait_after_ms(config, attempt));
  }
  co_return std::unexpected(last_error(last));
}

Here<ChatCompletion> with_retry_here(const RetryConfig& config, const AsyncWickClient& client,
                                     const ChatCompletionRequest& request,
                                     http::Interrupt interrupt) {
  // Remembers whether the caller asked to stop, so that the cancelled exchange is not retried.
  struct Watch {
    http::Interrupt inner;
    bool fired = false;
    static bool check(void* self) {
      auto* w = static_cast<Watch*>(self);
      if (!w->fired && w->inner()) w->fired = true;
      return w->fired;
    }
  } watch{interrupt};
  const http::Interrupt watched{&Watch::check, &watch};
  std::optional<WickError> last;
  for (uint64_t attempt = 0; attempt <= config.max_retries; ++attempt) {
    auto made = client.chat_completions_here(request, watched);
    if (made.index() == 1) {
      // This attempt needs the runtime (a redirect to follow): it and the attempts left run
      // there.
      RetryConfig rest = config;
      rest.max_retries = static_cast<uint32_t>(config.max_retries - attempt);
      return with_retry_async(rest, client, request);
    }
    auto result = std::get<0>(std::move(made));
    if (result || !is_retryable(result.error()) || watch.fired) return result;
    last = std::move(result.error());
    if (attempt < config.max_retries) {
      const auto until = std::chrono::steady_clock::now() +
                         std::chrono::milliseconds(wait_after_ms(config, attempt));
      // Slices of at most 100 ms, so that Ctrl-C is seen while waiting.
      for (auto now = std::chrono::steady_clock::now(); now < until;
           now = std::chrono::steady_clock::now()) {
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
            until - now, std::chrono::milliseconds(100)));
        if (watched()) return std::expected<ChatCompletion, WickError>(std::unexpected(*last));
      }
    }
  }
  return std::expected<ChatCompletion, WickError>(std::unexpected(last_error(last)));
}

std::expected<ChatCompletion, WickError> with_retry(const RetryConfig& config,
                                                    const WickClient& client,
                                                    ChatCompletionRequest request) {
  return block_on(with_retry_async(config, client.async_client(), std::move(request)));
}

}  // namespace bw
