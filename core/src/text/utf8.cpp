#include "text/utf8.h"

#include <fmt/format.h>
#include <unicode/utf8.h>

#include <algorithm>

// simdjson's headers trip GCC 12's dangling-pointer heuristics on correct code.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdangling-pointer"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <simdjson.h>
#pragma GCC diagnostic pop

namespace bw::text {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Byte-by-byte scan used only once the vectorised check has found a fault, to say where.
// The lengths follow the usual convention: an invalid lead byte or second byte is a
// 1-byte fault, a bad third byte a 2-byte fault, a bad fourth byte a 3-byte fault.
Utf8Fault scan(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t i = 0;
  auto fault = [&](std::optional<size_t> len) { return Utf8Fault{i, len}; };
  while (i < n) {
    unsigned char b = p[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    size_t width = b >= 0xC2 && b <= 0xDF   ? 2
                   : b >= 0xE0 && b <= 0xEF ? 3
                   : b >= 0xF0 && b <= 0xF4 ? 4
                                            : 0;
    if (width == 0) return fault(1);
    if (i + 1 >= n) return fault(std::nullopt);
    unsigned char c = p[i + 1];
    bool second_ok;
    switch (b) {
      case 0xE0: second_ok = c >= 0xA0 && c <= 0xBF; break;
      case 0xED: second_ok = c >= 0x80 && c <= 0x9F; break;
      case 0xF0: second_ok = c >= 0x90 && c <= 0xBF; break;
      case 0xF4: second_ok = c >= 0x80 && c <= 0x8F; break;
      default: second_ok = is_continuation(c); break;
    }
    if (!second_ok) return fault(1);
    if (width >= 3) {
      if (i + 2 >= n) return fault(std::nullopt);
      if (!is_continuation(p[i + 2])) return fault(2);
    }
    if (width == 4) {
      if (i + 3 >= n) return fault(std::nullopt);
      if (!is_continuation(p[i + 3])) return fault(3);
    }
    i += width;
  }
  return Utf8Fault{n, 0};  // not reached by callers: they scan only faulty input
}

}  // namespace

std::optional<Utf8Fault> find_utf8_fault(std::string_view bytes) {
  if (simdjson::validate_utf8(bytes.data(), bytes.size())) return std::nullopt;
  return scan(bytes);
}

bool is_valid_utf8(std::string_view bytes) {
  return simdjson::validate_utf8(bytes.data(), bytes.size());
}

std::string describe(const Utf8Fault& fault) {
  if (fault.error_len) {
    return fmt::format("invalid utf-8 sequence of {} bytes from index {}", *fault.error_len,
                       fault.valid_up_to);
  }
  return fmt::format("incomplete utf-8 byte sequence from index {}", fault.valid_up_to);
}

size_t append_lossy(std::string& out, std::string_view bytes) {
  while (!bytes.empty()) {
    auto fault = find_utf8_fault(bytes);
    if (!fault) {
      out.append(bytes);
      return 0;
    }
    out.append(bytes.substr(0, fault->valid_up_to));
    if (!fault->error_len) return bytes.size() - fault->valid_up_to;
    out.append(kReplacement);
    bytes.remove_prefix(fault->valid_up_to + *fault->error_len);
  }
  return 0;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  if (size_t unfinished = append_lossy(out, bytes); unfinished > 0) out.append(kReplacement);
  return out;
}

namespace {

// The code point at byte i, or a negative value for a malformed sequence; i moves past what
// was read either way.
UChar32 decode(std::string_view s, size_t& i) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    ++i;
    return b;
  }
  int32_t j = static_cast<int32_t>(i);
  UChar32 c;
  U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), j, static_cast<int32_t>(s.size()), c);
  i = static_cast<size_t>(j);
  return c;
}

}  // namespace

char32_t next_char(std::string_view s, size_t& i) {
  UChar32 c = decode(s, i);
  return c < 0 ? 0xFFFD : static_cast<char32_t>(c);
}

std::optional<char32_t> decode_char(std::string_view s, size_t& i) {
  size_t j = i;
  UChar32 c = decode(s, j);
  if (c < 0) return std::nullopt;
  i = j;
  return static_cast<char32_t>(c);
}

size_t floor_boundary(std::string_view s, size_t i) {
  if (i >= s.size()) return s.size();
  while (i > 0 && is_continuation(static_cast<unsigned char>(s[i]))) --i;
  return i;
}

size_t ceil_boundary(std::string_view s, size_t i) {
  while (i < s.size() && is_continuation(static_cast<unsigned char>(s[i]))) ++i;
  return std::min(i, s.size());
}

}  // namespace bw::text
