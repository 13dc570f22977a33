// Unicode helpers for template rendering: the White_Space property at a position, code-point
// stepping, and full case mappings (root locale, so the result never depends on the process's
// locale). Trimming and word splitting are text/unicode.h's.
//
// Inputs are valid UTF-8 (they come from Python str values). Pure functions, any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace bw::prompts {

// Byte length of the White_Space character that starts at s[i], or 0 when there is none.
size_t white_space_len(std::string_view s, size_t i);

// Byte length of the character whose lead byte is `lead` (1 for a stray continuation byte).
inline size_t char_len(unsigned char lead) {
  if (lead < 0xC0) return 1;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  return 4;
}

// Full upper- and lower-case mappings (ß -> SS, final sigma in context).
std::string to_upper(std::string_view s);
std::string to_lower(std::string_view s);

}  // namespace bw::prompts
