/*
 * Builds the digit, white-space and word-character sets from ICU property patterns, once each, as
 * lists of inclusive code-point ranges, and formats ranges as RE2 class members. is_word_char
 * searches the word list by binary search, which relies on a UnicodeSet listing its ranges in
 * ascending order without overlap.
 */
#include "guardrails/unicode_sets.h"

#include <fmt/format.h>
#include <unicode/uniset.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <stdexcept>

namespace bw::guardrails {
namespace {

std::vector<CodeRange> ranges_of(const char16_t* pattern) {
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeSet set(icu::UnicodeString(pattern), status);
  // The patterns are constants: failing here means a broken ICU installation.
  if (U_FAILURE(status)) throw std::logic_error("bad Unicode set pattern");
  std::vector<CodeRange> out;
  out.reserve(static_cast<size_t>(set.getRangeCount()));
  for (int32_t i = 0; i < set.getRangeCount(); ++i) {
    out.emplace_back(static_cast<char32_t>(set.getRangeStart(i)),
                     static_cast<char32_t>(set.getRangeEnd(i)));
  }
  return out;
}

}  // namespace

const std::vector<CodeRange>& digit_ranges() {
  static const std::vector<CodeRange> ranges = ranges_of(u"[:Nd:]");
  return ranges;
}

const std::vector<CodeRange>& space_ranges() {
  static const std::vector<CodeRange> ranges = ranges_of(u"[:White_Space:]");
  return ranges;
}

const std::vector<CodeRange>& word_ranges() {
  static const std::vector<CodeRange> ranges =
      ranges_of(u"[\\p{Alphabetic}\\p{M}\\p{Nd}\\p{Pc}\\p{Join_Control}]");
  return ranges;
}

bool is_word_char(char32_t c) {
  const auto& ranges = word_ranges();
  // upper_bound finds the first range starting after c, so c is a word character only if the range
  // before it reaches c. With ranges 0x30..0x39 and 0x41..0x5a, c = 0x40 lands before the second
  // range and exceeds 0x39, so the answer is false.
  auto it = std::upper_bound(ranges.begin(), ranges.end(), c,
                             [](char32_t v, const CodeRange& r) { return v < r.first; });
  return it != ranges.begin() && c <= std::prev(it)->second;
}

void append_class_members(std::string& out, const std::vector<CodeRange>& ranges) {
  for (const auto& [lo, hi] : ranges) {
    if (lo == hi) {
      // Every member is written as a hex \x{...} escape, so characters such as ']', '-' or '^'
      // never need escaping.
      fmt::format_to(std::back_inserter(out), "\\x{{{:x}}}", static_cast<uint32_t>(lo));
    } else {
      fmt::format_to(std::back_inserter(out), "\\x{{{:x}}}-\\x{{{:x}}}",
                     static_cast<uint32_t>(lo), static_cast<uint32_t>(hi));
    }
  }
}

}  // namespace bw::guardrails
