// Unicode services on UTF-8 text: full case mappings, the White_Space property, alphanumeric
// classification, trimming and word splitting. UTF-8 stepping and boundaries are in
// text/utf8.h, ASCII-only helpers in text/ascii.h.
//
// Inputs are expected to be valid UTF-8 (every string that comes from Python is); malformed
// bytes are treated as U+FFFD and never read past the end. All functions are thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace bw::text {

// Full Unicode case mappings with the root locale's rules (ß -> SS, final sigma in context),
// as Python's str.lower() / str.upper() do; the process's locale never changes the result.
// Throws std::bad_alloc when memory runs out (ICU's only remaining failure).
std::string to_lower(std::string_view s);
void to_lower_into(std::string_view s, std::string& out);
std::string to_upper(std::string_view s);

// Byte length of the White_Space character (not C's isspace nor ICU's Java-style
// whitespace) that starts at s[i] (i < s.size()), or 0 when there is none. Matched on the
// UTF-8 bytes without decoding: scanners call it for every byte. A core test checks it
// against ICU's property for every code point.
size_t white_space_len(std::string_view s, size_t i);

// Alphabetic or numeric (general category N*).
bool is_alphanumeric(char32_t c);

// `s` without White_Space characters at either end.
std::string_view trim(std::string_view s);
bool is_blank(std::string_view s);

// The non-empty runs between White_Space characters, in order.
std::vector<std::string_view> split_white_space(std::string_view s);

}  // namespace bw::text
