// Splitting text into chunks for retrieval.
//
// Four strategies, each returning consecutive chunks numbered from 0. All lengths, sizes and
// positions count bytes of the UTF-8 text. A position that would fall inside a multi-byte
// character moves to the character boundary below it (or, where that would make no progress,
// to the end of the character), so every chunk is valid UTF-8.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bw::chunking {

struct Chunk {
  std::string text;
  uint64_t index = 0;
  uint64_t start_char = 0;
  uint64_t end_char = 0;

  // Chunk(index=0, start=0, end=3, text="abc"): the text shortened to 50 bytes, debug form.
  std::string repr() const;
  bool operator==(const Chunk&) const = default;
};

enum class Strategy { kFixed, kRecursive, kSentence, kParagraph };

// "fixed", "recursive", "sentence" or "paragraph", matched after lower-casing.
std::optional<Strategy> parse_strategy(std::string_view name);

struct ChunkError {
  std::string message;
};
using Chunks = std::expected<std::vector<Chunk>, ChunkError>;

// Empty for an empty or blank text; otherwise the strategy's chunks.
Chunks chunk(std::string_view text, size_t size, size_t overlap, Strategy strategy);

// Windows of `size` bytes, each starting `overlap` bytes before the previous one ended (no
// overlap when overlap >= size); blank windows are skipped. Chunk texts are untrimmed.
// A size of 0 is an error: the windows would never advance.
Chunks chunk_fixed(std::string_view text, size_t size, size_t overlap);

// Splits at the first separator that occurs ("\n\n", "\n", ". ", ", ", " "; fixed windows when
// none does) and packs the pieces, each chunk carrying the last `overlap` bytes of the previous
// one. One level only: a piece longer than size becomes a chunk of its own. Chunk texts are
// trimmed; positions delimit the untrimmed buffer.
Chunks chunk_recursive(std::string_view text, size_t size, size_t overlap);

// Packs UAX #29 sentences that contain a letter or digit, joined by one space. Positions
// count that re-joined text.
std::vector<Chunk> chunk_sentences(std::string_view text, size_t size);

// Packs "\n\n"-separated paragraphs, re-joined by "\n\n"; an oversized paragraph is split by
// chunk_recursive. Positions count the re-joined text.
Chunks chunk_paragraphs(std::string_view text, size_t size, size_t overlap);

}  // namespace bw::chunking
