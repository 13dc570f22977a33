// RetryConfig (complete_with_retry is a method of the clients, in client.cpp).
#include "kit/def.h"
#include "kit/registry.h"
#include "retry/retry.h"
#include "text/number_format.h"

namespace bw::py {
namespace {

// The four arguments go into the braced list in the order of the Python signature, so reordering
// RetryConfig's members or constructor parameters would silently swap values here.
RetryConfig make(uint32_t max_retries, uint64_t initial_delay_ms, uint64_t max_delay_ms,
                 double backoff_multiplier) {
  return RetryConfig{max_retries, initial_delay_ms, max_delay_ms, backoff_multiplier};
}

// The integers go through std::to_string, but the multiplier uses text::format_display, because
// std::to_string on a double prints six fixed decimals (2.0 would show as 2.000000).
std::string repr(const RetryConfig& c) {
  return "RetryConfig(max_retries=" + std::to_string(c.max_retries) +
         ", initial_delay_ms=" + std::to_string(c.initial_delay_ms) +
         ", max_delay_ms=" + std::to_string(c.max_delay_ms) +
         ", backoff_multiplier=" + text::format_display(c.backoff_multiplier) + ")";
}

// Each prop exposes one RetryConfig field under the same Python name; the text before "\n--\n\n"
// in the docstring is the signature Python shows in help().
PyObject* make_retry_config_type() {
  return Define<RetryConfig>("RetryConfig",
             "RetryConfig(max_retries=3, initial_delay_ms=500, max_delay_ms=30000, "
             "backoff_multiplier=2.0)\n--\n\n"
             "Configuration for retry behavior.\n\n"
             "Example:\n"
             "    >>> # Default (3 retries, 500ms initial delay, 2x backoff)\n"
             "    >>> config = RetryConfig()\n"
             "    >>> # Custom\n"
             "    >>> config = RetryConfig(max_retries=5, initial_delay_ms=1000, "
             "max_delay_ms=30000, backoff_multiplier=2.0)")
      .init<&make>()
      .prop<&RetryConfig::max_retries>("max_retries", "Get the max retries setting.")
      .prop<&RetryConfig::initial_delay_ms>("initial_delay_ms",
                                            "Get the initial delay in milliseconds.")
      .prop<&RetryConfig::max_delay_ms>("max_delay_ms", "Get the max delay in milliseconds.")
      .prop<&RetryConfig::backoff_multiplier>("backoff_multiplier", "Get the backoff multiplier.")
      .repr<&repr>()
      .make();
}

// A namespace-scope object, so it is built during static initialization; it hands over the factory
// itself, and the type is only made when that factory is called.
Registrar reg_retry_config("RetryConfig", make_retry_config_type);

}  // namespace
}  // namespace bw::py
