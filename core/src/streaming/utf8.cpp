#include "streaming/utf8.h"

#include <fmt/format.h>

// simdjson's headers trip GCC 12's dangling-pointer heuristics on correct code.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdangling-pointer"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <simdjson.h>
#pragma GCC diagnostic pop

namespace bw::streaming {
namespace {

bool is_cont(unsigned char b) { return (b & 0xC0) == 0x80; }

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
      default: second_ok = is_cont(c); break;
    }
    if (!second_ok) return fault(1);
    if (width >= 3) {
      if (i + 2 >= n) return fault(std::nullopt);
      if (!is_cont(p[i + 2])) return fault(2);
    }
    if (width == 4) {
      if (i + 3 >= n) return fault(std::nullopt);
      if (!is_cont(p[i + 3])) return fault(3);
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

std::string describe(const Utf8Fault& fault) {
  if (fault.error_len) {
    return fmt::format("invalid utf-8 sequence of {} bytes from index {}", *fault.error_len,
                       fault.valid_up_to);
  }
  return fmt::format("incomplete utf-8 byte sequence from index {}", fault.valid_up_to);
}

}  // namespace bw::streaming
