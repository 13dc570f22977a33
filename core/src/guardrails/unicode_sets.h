// The Unicode character sets behind the guardrail pattern dialect, as RE2 class contents.
//
// RE2's own \d, \s, \w and \b are ASCII-only; the guardrail patterns mean the Unicode sets:
// a digit is any decimal digit (Nd), white space is the White_Space property, and a word
// character is Alphabetic, a mark, a decimal digit, connector punctuation or a join control.
// The sets come from ICU, so they follow the same Unicode version as the rest of the module.
// All functions are thread-safe; the sets are built once, on first use.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace bw::guardrails {

using CodeRange = std::pair<char32_t, char32_t>;  // inclusive bounds

const std::vector<CodeRange>& digit_ranges();
const std::vector<CodeRange>& space_ranges();
const std::vector<CodeRange>& word_ranges();

bool is_word_char(char32_t c);

// Appends the ranges as RE2 class members ("\x{30}-\x{39}..."), without the brackets.
void append_class_members(std::string& out, const std::vector<CodeRange>& ranges);

}  // namespace bw::guardrails
