#include "text/unicode.h"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <new>

namespace bw::text {
namespace {

bool is_ascii(std::string_view s) {
  unsigned char any = 0;
  for (unsigned char c : s) any |= c;
  return any < 0x80;
}

bool ascii_white_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Decodes the character that ends at byte `end` (> 0) and moves `end` to its start.
char32_t prev_char(std::string_view s, size_t& end) {
  auto b = static_cast<unsigned char>(s[end - 1]);
  if (b < 0x80) {
    --end;
    return b;
  }
  int32_t i = static_cast<int32_t>(end);
  UChar32 c;
  U8_PREV(reinterpret_cast<const uint8_t*>(s.data()), 0, i, c);
  end = static_cast<size_t>(i);
  return c < 0 ? 0xFFFD : static_cast<char32_t>(c);
}

}  // namespace

char32_t next_char(std::string_view s, size_t& i) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    ++i;
    return b;
  }
  int32_t j = static_cast<int32_t>(i);
  UChar32 c;
  U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), j, static_cast<int32_t>(s.size()), c);
  i = static_cast<size_t>(j);
  return c < 0 ? 0xFFFD : static_cast<char32_t>(c);
}

void to_lower_into(std::string_view s, std::string& out) {
  out.clear();
  if (is_ascii(s)) {
    out.resize(s.size());
    std::transform(s.begin(), s.end(), out.begin(), [](char c) {
      return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
    });
    return;
  }
  out.reserve(s.size());
  icu::StringByteSink<std::string> sink(&out);
  // ICU takes 32-bit lengths: a longer text is mapped in pieces cut at character boundaries.
  constexpr size_t kPiece = size_t{1} << 30;
  for (size_t pos = 0; pos < s.size();) {
    size_t end = s.size() - pos <= kPiece ? s.size() : floor_boundary(s, pos + kPiece);
    UErrorCode status = U_ZERO_ERROR;
    icu::CaseMap::utf8ToLower(
        "", 0, icu::StringPiece(s.data() + pos, static_cast<int32_t>(end - pos)), sink, nullptr,
        status);
    if (U_FAILURE(status)) throw std::bad_alloc();  // the only failure left is memory
    pos = end;
  }
}

std::string to_lower(std::string_view s) {
  std::string out;
  to_lower_into(s, out);
  return out;
}

bool is_white_space(char32_t c) {
  if (c < 0x80) return ascii_white_space(static_cast<unsigned char>(c));
  return u_isUWhiteSpace(static_cast<UChar32>(c));
}

bool is_alphanumeric(char32_t c) {
  auto u = static_cast<UChar32>(c);
  if (c < 0x80) return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
  if (u_hasBinaryProperty(u, UCHAR_ALPHABETIC)) return true;
  auto t = u_charType(u);
  return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

std::string_view trim(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    size_t next = begin;
    if (!is_white_space(next_char(s, next))) break;
    begin = next;
  }
  size_t end = s.size();
  while (end > begin) {
    size_t prev = end;
    if (!is_white_space(prev_char(s, prev))) break;
    end = prev;
  }
  return s.substr(begin, end - begin);
}

bool is_blank(std::string_view s) { return trim(s).empty(); }

std::vector<std::string_view> split_white_space(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  size_t start = std::string_view::npos;
  while (i < s.size()) {
    size_t at = i;
    bool space = is_white_space(next_char(s, i));
    if (space) {
      if (start != std::string_view::npos) out.push_back(s.substr(start, at - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = at;
    }
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

size_t floor_boundary(std::string_view s, size_t i) {
  if (i >= s.size()) return s.size();
  while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  return i;
}

size_t ceil_boundary(std::string_view s, size_t i) {
  while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
  return std::min(i, s.size());
}

}  // namespace bw::text
