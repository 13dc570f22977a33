// Splitting text into chunks for retrieval.
//
// Four strategies, each producing consecutive chunks numbered from 0. All lengths, sizes and
// positions count bytes of the UTF-8 text. A position that would fall inside a multi-byte
// character moves to the character boundary below it (or, where that would make no progress,
// to the end of the character), so every chunk is valid UTF-8.
//
// The strategies hand their chunks to a ChunkSink as they find them, without copying: the
// fixed and recursive strategies pass views into the input text, the sentence and paragraph
// strategies views of a re-joined buffer that lives only for the call. `chunk` collects them
// into owned records.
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

  bool operator==(const Chunk&) const = default;
};

// Chunk(index=0, start=0, end=3, text="abc"): the text shortened to 50 bytes, debug form.
std::string chunk_repr(std::string_view text, uint64_t index, uint64_t start_char,
                       uint64_t end_char);

// Receives the chunks in order (their index is the number of chunks received before).
// `text` is valid only for the duration of the call.
class ChunkSink {
 public:
  virtual ~ChunkSink() = default;
  virtual void add(std::string_view text, uint64_t start_char, uint64_t end_char) = 0;
};

enum class Strategy { kFixed, kRecursive, kSentence, kParagraph };

// "fixed", "recursive", "sentence" or "paragraph", matched after lower-casing.
std::optional<Strategy> parse_strategy(std::string_view name);

struct ChunkError {
  std::string message;
};
// Chunks already handed to the sink before an error are to be discarded.
using Done = std::expected<void, ChunkError>;
using Chunks = std::expected<std::vector<Chunk>, ChunkError>;

// Nothing for an empty or blank text; otherwise the strategy's chunks.
Done chunk(std::string_view text, size_t size, size_t overlap, Strategy strategy,
           ChunkSink& sink);
Chunks chunk(std::string_view text, size_t size, size_t overlap, Strategy strategy);

// Windows of `size` bytes, each starting `overlap` bytes before the previous one ended (no
// overlap when overlap >= size); blank windows are skipped. Chunk texts are untrimmed.
// A size of 0 is an error: the windows would never advance.
Done chunk_fixed(std::string_view text, size_t size, size_t overlap, ChunkSink& sink);
Chunks chunk_fixed(std::string_view text, size_t size, size_t overlap);

// Splits at the first separator that occurs ("\n\n", "\n", ". ", ", ", " "; fixed windows when
// none does) and packs the pieces, each chunk carrying the last `overlap` bytes of the previous
// one. One level only: a piece longer than size becomes a chunk of its own. Chunk texts are
// trimmed; positions delimit the untrimmed buffer.
Done chunk_recursive(std::string_view text, size_t size, size_t overlap, ChunkSink& sink);
Chunks chunk_recursive(std::string_view text, size_t size, size_t overlap);

// Packs UAX #29 sentences that contain a letter or digit, joined by one space. Positions
// count that re-joined text.
void chunk_sentences(std::string_view text, size_t size, ChunkSink& sink);

// Packs "\n\n"-separated paragraphs, re-joined by "\n\n"; an oversized paragraph is split by
// chunk_recursive. Positions count the re-joined text.
Done chunk_paragraphs(std::string_view text, size_t size, size_t overlap, ChunkSink& sink);

}  // namespace bw::chunking
