#include "streaming/sse.h"

namespace bw::streaming {
namespace {

// Length of the White_Space character that starts at s[i], or 0. Covers the property's
// non-ASCII members, so that a payload padded with them reads like one padded with spaces.
size_t space_at(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0; };
  unsigned char c = b(0);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  if (c == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;                  // U+0085, U+00A0
  if (c == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;                      // U+1680
  if (c == 0xE2 && b(1) == 0x80) {  // U+2000-200A, U+2028, U+2029, U+202F
    unsigned char d = b(2);
    if ((d >= 0x80 && d <= 0x8A) || d == 0xA8 || d == 0xA9 || d == 0xAF) return 3;
  }
  if (c == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;                      // U+205F
  if (c == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;                      // U+3000
  return 0;
}

// Start of the White_Space character that ends at s[end - 1], or `end` when there is none.
size_t space_before(std::string_view s, size_t end) {
  unsigned char last = static_cast<unsigned char>(s[end - 1]);
  if (last < 0x80) return space_at(s, end - 1) ? end - 1 : end;
  for (size_t len : {2, 3}) {
    if (end >= len && space_at(s, end - len) == len) return end - len;
  }
  return end;
}

}  // namespace

std::string_view trim_white_space(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    size_t n = space_at(s, begin);
    if (n == 0) break;
    begin += n;
  }
  size_t end = s.size();
  while (end > begin) {
    size_t start = space_before(s, end);
    if (start == end || start < begin) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

std::optional<ChunkResult> parse_sse_line(std::string_view line) {
  line = trim_white_space(line);
  constexpr std::string_view kData = "data:";
  if (line.empty() || line.front() == ':' || !line.starts_with(kData)) return std::nullopt;
  std::string_view payload = trim_white_space(line.substr(kData.size()));
  if (payload == "[DONE]") return std::nullopt;
  auto chunk = parse_chat_completion_chunk(payload);
  if (!chunk) return std::unexpected(WickError::json(std::move(chunk.error())));
  return std::move(*chunk);
}

}  // namespace bw::streaming
