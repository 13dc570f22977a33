// Retrying chat completions on transient failures, with exponential backoff.
#pragma once

#include <cstdint>
#include <expected>

#include "client/async_client.h"
#include "client/blocking_client.h"
#include "error/wick_error.h"
#include "runtime/runtime.h"
#include "types/chat.h"

namespace bw {

// No field is validated: zero retries, a multiplier below 1 and zero or huge delays are all
// taken as given.
struct RetryConfig {
  uint32_t max_retries = 3;
  uint64_t initial_delay_ms = 500;
  uint64_t max_delay_ms = 30000;
  double backoff_multiplier = 2.0;

  // The wait after failed attempt `attempt` (from 0): initial_delay for attempt 0, even when
  // it exceeds max_delay; after that initial_delay * multiplier^attempt, truncated to whole
  // milliseconds (negative or NaN gives 0, overflow saturates) and capped at max_delay.
  // No jitter.
  uint64_t delay_for_attempt_ms(uint32_t attempt) const;
};

// Rate limiting, network failures, time-outs and server errors (status 500 and up).
bool is_retryable(const WickError& error);

// Sends the request up to max_retries + 1 times, waiting delay_for_attempt between failed
// attempts (never after the last). Returns the completion, the first error that is not
// retryable, or the last retryable one. Cancelling the task stops it during a request or a
// wait.
rt::Task<std::expected<ChatCompletion, WickError>> with_retry_async(RetryConfig config,
                                                                    AsyncWickClient client,
                                                                    ChatCompletionRequest request);

// The blocking form for a thread that may wait: attempts and back-off waits run on the calling
// thread while the exchanges can (AsyncWickClient::chat_completions_here), checking `interrupt`
// during the waits; otherwise the task that retries the rest on the runtime.
Here<ChatCompletion> with_retry_here(const RetryConfig& config, const AsyncWickClient& client,
                                     const ChatCompletionRequest& request,
                                     http::Interrupt interrupt);

// The same, blocking the calling thread (which must not be a runtime thread).
std::expected<ChatCompletion, WickError> with_retry(const RetryConfig& config,
                                                    const WickClient& client,
                                                    ChatCompletionRequest request);

}  // namespace bw
