/*
 * Dispatches the four chunking strategies and adapts the sink-based ones into calls that return
 * owned chunk records. Collect copies each chunk it receives, and collect runs a strategy into it,
 * returning either all the chunks or the strategy's error. The file also provides the debug form
 * of a chunk and the parsing of a strategy's name.
 */
#include "chunking/chunk.h"

#include "text/repr.h"
#include "text/unicode.h"

namespace bw::chunking {
namespace {

class Collect final : public ChunkSink {
 public:
  void add(std::string_view text, uint64_t start_char, uint64_t end_char) override {
    // The index is the count before the push, so chunks are numbered 0, 1, 2 in arrival order; the
    // text is copied because the view dies with the call.
    chunks.push_back({std::string(text), chunks.size(), start_char, end_char});
  }
  std::vector<Chunk> chunks;
};

template <class F>
Chunks collect(F run) {
  Collect sink;
  Done done = run(sink);
  // Chunks gathered before the error are dropped along with the sink.
  if (!done) return std::unexpected(std::move(done.error()));
  return std::move(sink.chunks);
}

}  // namespace

std::string chunk_repr(std::string_view text, uint64_t index, uint64_t start_char,
                       uint64_t end_char) {
  std::string out = "Chunk(index=" + std::to_string(index) + ", start=" +
                    std::to_string(start_char) + ", end=" + std::to_string(end_char) +
                    ", text=";
  text::debug_str_to(out, text::truncate_str(text));
  out += ')';
  return out;
}

std::optional<Strategy> parse_strategy(std::string_view name) {
  // "Sentence" and "SENTENCE" both map to the sentence strategy.
  std::string lowered = text::to_lower(name);
  if (lowered == "fixed") return Strategy::kFixed;
  if (lowered == "recursive") return Strategy::kRecursive;
  if (lowered == "sentence") return Strategy::kSentence;
  if (lowered == "paragraph") return Strategy::kParagraph;
  return std::nullopt;
}

Done chunk(std::string_view text, size_t size, size_t overlap, Strategy strategy,
           ChunkSink& sink) {
  // A blank text returns success before any strategy runs, so even a size of 0 is not rejected
  // here.
  if (text::is_blank(text)) return {};
  switch (strategy) {
    case Strategy::kFixed: return chunk_fixed(text, size, overlap, sink);
    case Strategy::kRecursive: return chunk_recursive(text, size, overlap, sink);
    // The sentence strategy cannot fail, so its result is wrapped as success.
    case Strategy::kSentence: chunk_sentences(text, size, sink); return {};
    case Strategy::kParagraph: return chunk_paragraphs(text, size, overlap, sink);
  }
  return {};
}

Chunks chunk(std::string_view text, size_t size, size_t overlap, Strategy strategy) {
  // The lambda captures by reference, which is sound because collect calls it before returning.
  return collect([&](ChunkSink& s) { return chunk(text, size, overlap, strategy, s); });
}

Chunks chunk_fixed(std::string_view text, size_t size, size_t overlap) {
  return collect([&](ChunkSink& s) { return chunk_fixed(text, size, overlap, s); });
}

Chunks chunk_recursive(std::string_view text, size_t size, size_t overlap) {
  return collect([&](ChunkSink& s) { return chunk_recursive(text, size, overlap, s); });
}

}  // namespace bw::chunking
