#include "chunking/chunk.h"

#include "text/repr.h"
#include "text/unicode.h"

namespace bw::chunking {

std::string Chunk::repr() const {
  std::string out = "Chunk(index=" + std::to_string(index) +
                    ", start=" + std::to_string(start_char) +
                    ", end=" + std::to_string(end_char) + ", text=";
  text::debug_str_to(out, text::truncate_str(text));
  out += ')';
  return out;
}

std::optional<Strategy> parse_strategy(std::string_view name) {
  std::string lowered = text::to_lower(name);
  if (lowered == "fixed") return Strategy::kFixed;
  if (lowered == "recursive") return Strategy::kRecursive;
  if (lowered == "sentence") return Strategy::kSentence;
  if (lowered == "paragraph") return Strategy::kParagraph;
  return std::nullopt;
}

Chunks chunk(std::string_view text, size_t size, size_t overlap, Strategy strategy) {
  if (text::is_blank(text)) return std::vector<Chunk>{};
  switch (strategy) {
    case Strategy::kFixed: return chunk_fixed(text, size, overlap);
    case Strategy::kRecursive: return chunk_recursive(text, size, overlap);
    case Strategy::kSentence: return chunk_sentences(text, size);
    case Strategy::kParagraph: return chunk_paragraphs(text, size, overlap);
  }
  return std::vector<Chunk>{};
}

}  // namespace bw::chunking
