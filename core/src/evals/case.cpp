#include "evals/case.h"

#include <string_view>

namespace bw::evals {
namespace {

constexpr size_t kShownChars = 20;

// The first `n` characters of UTF-8 text: counts lead bytes, so a character is never split.
std::string_view first_chars(std::string_view s, size_t n) {
  size_t seen = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80 && seen++ == n) return s.substr(0, i);
  }
  return s;
}

}  // namespace

std::string repr(const TestCase& c) {
  std::string out = "TestCase(input='";
  out += first_chars(c.input, kShownChars);
  out += "...', expected='";
  out += first_chars(c.expected, kShownChars);
  out += "...')";
  return out;
}

}  // namespace bw::evals
