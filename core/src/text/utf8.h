// UTF-8 primitives: validation (whole or incremental, with the fault located), lossy decoding,
// code-point stepping and character boundaries. Pure functions, any thread.
//
// Functions that step through text expect valid UTF-8 (every string that comes from Python
// is); they treat malformed bytes as U+FFFD and never read past the end.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace bw::text {

// Where the first fault of `bytes` lies: the length of the valid prefix and the length of
// the invalid sequence after it, or no length when the bytes end in the middle of a
// character that may still be completed.
struct Utf8Fault {
  size_t valid_up_to;
  std::optional<size_t> error_len;
};

// Nothing when `bytes` is entirely valid UTF-8.
std::optional<Utf8Fault> find_utf8_fault(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);

// "invalid utf-8 sequence of 1 bytes from index 3" / "incomplete utf-8 byte sequence from
// index 3".
std::string describe(const Utf8Fault& fault);

// Appends the valid UTF-8 of `bytes` to `out`, each invalid sequence replaced by U+FFFD;
// returns the length of an unfinished character at the end (0 when none), which is not
// appended, so that a caller fed in blocks can prepend it to the next block.
size_t append_lossy(std::string& out, std::string_view bytes);
// `bytes` with every invalid or unfinished sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// Byte length of the character whose lead byte is `lead` (1 for a stray continuation byte).
constexpr size_t char_len(unsigned char lead) {
  return lead < 0xC0 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
}

constexpr bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Decodes the character starting at byte i (which must be < s.size()) and advances i past it;
// U+FFFD for a malformed sequence.
char32_t next_char(std::string_view s, size_t& i);
// The same, but nothing (and i unchanged) for a malformed sequence.
std::optional<char32_t> decode_char(std::string_view s, size_t& i);

// The largest character boundary <= i (i is clamped to s.size()).
size_t floor_boundary(std::string_view s, size_t i);
// The smallest character boundary >= i (i is clamped to s.size()).
size_t ceil_boundary(std::string_view s, size_t i);

// The longest prefix of `s` of at most `max_bytes` bytes that ends on a character boundary.
inline std::string_view utf8_prefix(std::string_view s, size_t max_bytes) {
  return s.substr(0, floor_boundary(s, max_bytes));
}

}  // namespace bw::text
