// Unicode services on UTF-8 text: full lower-case mapping, the White_Space property,
// alphanumeric classification and character boundaries.
//
// Inputs are expected to be valid UTF-8 (every string that comes from Python is); malformed
// bytes are treated as U+FFFD and never read past the end. All functions are thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace bw::text {

// Full Unicode lower-case mapping with the root locale's rules (final sigma included), as
// Python's str.lower() does.
std::string to_lower(std::string_view s);
void to_lower_into(std::string_view s, std::string& out);

// The White_Space property (not C's isspace nor ICU's Java-style whitespace).
bool is_white_space(char32_t c);
// Alphabetic or numeric (general category N*).
bool is_alphanumeric(char32_t c);

// `s` without White_Space characters at either end.
std::string_view trim(std::string_view s);
bool is_blank(std::string_view s);

// The non-empty runs between White_Space characters, in order.
std::vector<std::string_view> split_white_space(std::string_view s);

// The largest character boundary <= i (i is clamped to s.size()).
size_t floor_boundary(std::string_view s, size_t i);
// The smallest character boundary >= i (i is clamped to s.size()).
size_t ceil_boundary(std::string_view s, size_t i);

// Decodes the character starting at byte i (which must be < s.size()) and advances i past it.
char32_t next_char(std::string_view s, size_t& i);

}  // namespace bw::text
