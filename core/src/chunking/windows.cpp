// The fixed and recursive strategies.
#include <array>

#include "chunking/chunk.h"
#include "chunking/separators.h"
#include "text/unicode.h"
#include "text/utf8.h"

namespace bw::chunking {
namespace {

// Prose buffers mostly start with a visible ASCII character and end with the separator's
// white space: strip ASCII white space here and leave only other cases to the Unicode trim.
std::string_view trim_buffer(std::string_view s) {
  auto ascii_space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  size_t begin = 0;
  size_t end = s.size();
  while (begin < end && ascii_space(s[begin])) ++begin;
  while (end > begin && ascii_space(s[end - 1])) --end;
  auto ascii = [](char c) { return static_cast<unsigned char>(c) < 0x80; };
  if (begin == end || (ascii(s[begin]) && ascii(s[end - 1]))) return s.substr(begin, end - begin);
  return text::trim(s.substr(begin, end - begin));
}

}  // namespace

Done chunk_fixed(std::string_view text, size_t size, size_t overlap, ChunkSink& sink) {
  if (size == 0) return std::unexpected(ChunkError{"size must be greater than 0"});
  size_t len = text.size();
  size_t pos = 0;
  while (pos < len) {
    bool last = size >= len - pos;
    size_t end = last ? len : text::floor_boundary(text, pos + size);
    if (end <= pos) end = text::ceil_boundary(text, pos + 1);  // size below one character
    std::string_view window = text.substr(pos, end - pos);
    if (!text::is_blank(window)) sink.add(window, pos, end);
    if (last) break;
    size_t next = overlap < size ? (end > overlap ? end - overlap : 0) : end;
    next = text::floor_boundary(text, next);
    pos = next > pos ? next : end;
  }
  return {};
}

Done chunk_recursive(std::string_view text, size_t size, size_t overlap, ChunkSink& sink) {
  size_t len = text.size();
  if (len <= size) {
    sink.add(text, 0, len);
    return {};
  }
  static constexpr std::array<std::string_view, 5> kSeparators = {"\n\n", "\n", ". ", ", ",
                                                                   " "};
  std::string_view sep;
  for (auto s : kSeparators) {
    if (SeparatorScan(text, s).next(0) != std::string_view::npos) {
      sep = s;
      break;
    }
  }
  if (sep.empty()) return chunk_fixed(text, size, overlap, sink);

  // The buffer is always a contiguous range [begin, end) of the text: pieces are consecutive
  // and an overlap tail is the text just before the next piece.
  size_t begin = 0;
  size_t end = 0;
  auto emit = [&] {
    std::string_view trimmed = trim_buffer(text.substr(begin, end - begin));
    if (!trimmed.empty()) sink.add(trimmed, begin, end);
  };
  SeparatorScan scan(text, sep);
  size_t piece_start = 0;
  while (true) {
    size_t found = scan.next(piece_start);
    size_t piece_end = found == std::string_view::npos ? len : found + sep.size();
    size_t piece_len = piece_end - piece_start;
    if ((end - begin) + piece_len <= size) {
      end = piece_end;
    } else {
      emit();
      if (overlap > 0 && end > begin) {
        size_t tail = std::min(overlap, end - begin);
        begin = text::floor_boundary(text, end - tail);
      } else {
        begin = piece_start;
      }
      end = piece_end;
    }
    if (found == std::string_view::npos) break;
    piece_start = piece_end;
  }
  emit();
  return {};
}

}  // namespace bw::chunking
