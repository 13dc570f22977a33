// Incremental UTF-8 validation of a byte stream that arrives in arbitrary blocks.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace bw::streaming {

// Where the first fault of `bytes` lies: the length of the valid prefix and the length of
// the invalid sequence after it, or no length when the bytes end in the middle of a
// character that may still be completed.
struct Utf8Fault {
  size_t valid_up_to;
  std::optional<size_t> error_len;
};

// Nothing when `bytes` is entirely valid UTF-8.
std::optional<Utf8Fault> find_utf8_fault(std::string_view bytes);

// "invalid utf-8 sequence of 1 bytes from index 3" / "incomplete utf-8 byte sequence from
// index 3".
std::string describe(const Utf8Fault& fault);

}  // namespace bw::streaming
