#include "prompts/unicode_text.h"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/stringpiece.h>

#include <algorithm>

namespace bw::prompts {

// The White_Space set of Unicode 15, matched on its UTF-8 bytes: rendering calls this for
// every byte it scans, so it must not decode or call into ICU. A core test checks it against
// ICU's property for every code point.
size_t white_space_len(std::string_view s, size_t i) {
  const auto at = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b = at(i);
  if (b == ' ' || (b >= 0x09 && b <= 0x0D)) return 1;
  if (b < 0xC2) return 0;
  const size_t left = s.size() - i;
  if (b == 0xC2) return left >= 2 && (at(i + 1) == 0x85 || at(i + 1) == 0xA0) ? 2 : 0;
  if (left < 3) return 0;
  const unsigned char b1 = at(i + 1), b2 = at(i + 2);
  switch (b) {
    case 0xE1:  // U+1680
      return b1 == 0x9A && b2 == 0x80 ? 3 : 0;
    case 0xE2:
      if (b1 == 0x80) {  // U+2000..U+200A, U+2028, U+2029, U+202F
        return (b2 <= 0x8A || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF) && b2 >= 0x80 ? 3 : 0;
      }
      return b1 == 0x81 && b2 == 0x9F ? 3 : 0;  // U+205F
    case 0xE3:  // U+3000
      return b1 == 0x80 && b2 == 0x80 ? 3 : 0;
    default:
      return 0;
  }
}

namespace {

bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

namespace {

template <bool kUpper>
std::string map_case(std::string_view s) {
  std::string out;
  if (is_ascii(s)) {
    out.resize(s.size());
    std::transform(s.begin(), s.end(), out.begin(), [](char c) {
      if constexpr (kUpper) {
        return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c;
      } else {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
      }
    });
    return out;
  }
  out.reserve(s.size() + s.size() / 2);
  icu::StringByteSink<std::string> sink(&out);
  UErrorCode err = U_ZERO_ERROR;
  const icu::StringPiece piece(s.data(), static_cast<int32_t>(s.size()));
  // "" is the root locale: no Turkish dotless i or Lithuanian rules from the environment.
  if constexpr (kUpper) {
    icu::CaseMap::utf8ToUpper("", 0, piece, sink, nullptr, err);
  } else {
    icu::CaseMap::utf8ToLower("", 0, piece, sink, nullptr, err);
  }
  if (U_FAILURE(err)) return std::string(s);
  return out;
}

}  // namespace

std::string to_upper(std::string_view s) { return map_case<true>(s); }
std::string to_lower(std::string_view s) { return map_case<false>(s); }

}  // namespace bw::prompts
