// Wall-clock readings; a clock set before the Unix epoch reads as 0.
#pragma once

#include <chrono>
#include <cstdint>

namespace bw {

// The reading is truncated toward zero to whole units. A negative count from a clock set before
// 1970 is clamped to 0 instead of wrapping when made unsigned.
inline uint64_t unix_seconds() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  return s < 0 ? 0 : static_cast<uint64_t>(s);
}

inline uint64_t unix_millis() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

// Microseconds since the epoch fit in 64 bits for about 292,000 years.
inline uint64_t unix_micros() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  return us < 0 ? 0 : static_cast<uint64_t>(us);
}

}  // namespace bw
