#include "text/unicode.h"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <new>

#include "text/ascii.h"
#include "text/utf8.h"

namespace bw::text {
namespace {

template <bool kUpper>
void map_case_into(std::string_view s, std::string& out) {
  out.clear();
  if (is_ascii(s)) {
    out.resize(s.size());
    std::transform(s.begin(), s.end(), out.begin(), [](char c) {
      if constexpr (kUpper) {
        return c >= 'a' && c <= 'z' ? static_cast<char>(c - ('a' - 'A')) : c;
      } else {
        return ascii_lower(c);
      }
    });
    return;
  }
  out.reserve(s.size() + s.size() / 8);
  icu::StringByteSink<std::string> sink(&out);
  // ICU takes 32-bit lengths: a longer text is mapped in pieces cut at character boundaries.
  constexpr size_t kPiece = size_t{1} << 30;
  for (size_t pos = 0; pos < s.size();) {
    size_t end = s.size() - pos <= kPiece ? s.size() : floor_boundary(s, pos + kPiece);
    const icu::StringPiece piece(s.data() + pos, static_cast<int32_t>(end - pos));
    UErrorCode status = U_ZERO_ERROR;
    // "" is the root locale: no Turkish dotless i or Lithuanian rules from the environment.
    if constexpr (kUpper) {
      icu::CaseMap::utf8ToUpper("", 0, piece, sink, nullptr, status);
    } else {
      icu::CaseMap::utf8ToLower("", 0, piece, sink, nullptr, status);
    }
    if (U_FAILURE(status)) throw std::bad_alloc();  // the only failure left is memory
    pos = end;
  }
}

// Byte length of the non-ASCII White_Space character that ends at s[end - 1] (end > 0), or 0.
size_t white_space_len_before(std::string_view s, size_t end) {
  // Every non-ASCII White_Space character is two or three bytes long.
  for (size_t len : {size_t{2}, size_t{3}}) {
    if (end >= len && white_space_len(s, end - len) == len) return len;
  }
  return 0;
}

}  // namespace

void to_lower_into(std::string_view s, std::string& out) { map_case_into<false>(s, out); }

std::string to_lower(std::string_view s) {
  std::string out;
  map_case_into<false>(s, out);
  return out;
}

std::string to_upper(std::string_view s) {
  std::string out;
  map_case_into<true>(s, out);
  return out;
}

// The White_Space set of Unicode 15, matched on its UTF-8 bytes.
size_t white_space_len(std::string_view s, size_t i) {
  const auto at = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b = at(i);
  if (is_ascii_space(b)) return 1;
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

bool is_alphanumeric(char32_t c) {
  auto u = static_cast<UChar32>(c);
  if (c < 0x80) return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
  if (u_hasBinaryProperty(u, UCHAR_ALPHABETIC)) return true;
  auto t = u_charType(u);
  return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

// The ASCII test stays inline: most text starts and ends with ASCII, and the byte matcher
// is too large to inline (measured: as fast as ICU's property lookup on ASCII edges, about
// twice as fast on non-ASCII ones).
std::string_view trim(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    auto b = static_cast<unsigned char>(s[begin]);
    size_t n = b < 0x80 ? is_ascii_space(b) : white_space_len(s, begin);
    if (n == 0) break;
    begin += n;
  }
  size_t end = s.size();
  while (end > begin) {
    auto b = static_cast<unsigned char>(s[end - 1]);
    size_t n = b < 0x80 ? is_ascii_space(b) : white_space_len_before(s, end);
    if (n == 0) break;
    end -= n;
  }
  return s.substr(begin, end - begin);
}

bool is_blank(std::string_view s) { return trim(s).empty(); }

std::vector<std::string_view> split_white_space(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  size_t start = std::string_view::npos;
  while (i < s.size()) {
    size_t space = white_space_len(s, i);
    if (space > 0) {
      if (start != std::string_view::npos) out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
      i += space;
    } else {
      // Byte steps: no White_Space character starts inside another character.
      if (start == std::string_view::npos) start = i;
      ++i;
    }
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

}  // namespace bw::text
