// The chunk function and the Chunk class.
#include "chunking/chunk.h"
#include "kit/def.h"
#include "kit/registry.h"
#include "retrieval.h"

namespace bw::py {
namespace {

using chunking::Chunk;

std::expected<std::vector<Chunk>, InvalidValue> chunk_text(std::string_view text, uint64_t size,
                                                           uint64_t overlap,
                                                           std::string_view strategy) {
  auto s = chunking::parse_strategy(strategy);
  if (!s) {
    return std::unexpected(InvalidValue{
        "Unknown strategy: " + std::string(strategy) +
        ". Use 'fixed', 'recursive', 'sentence', or 'paragraph'"});
  }
  auto chunks = without_gil([&] { return chunking::chunk(text, size, overlap, *s); });
  if (!chunks) return std::unexpected(InvalidValue{chunks.error().message});
  return std::move(*chunks);
}

PyObject* make_chunk_function() {
  return function<&chunk_text>(
      "chunk(text, size=500, overlap=50, strategy=\"recursive\")\n--\n\n"
      "Split text into chunks for RAG retrieval.\n\n"
      "Args:\n"
      "    text: The text to chunk\n"
      "    size: Target size for each chunk in characters (default: 500)\n"
      "    overlap: Number of overlapping characters between chunks (default: 50)\n"
      "    strategy: Chunking strategy - \"fixed\", \"recursive\", \"sentence\", or "
      "\"paragraph\" (default: \"recursive\")\n\n"
      "Returns:\n"
      "    A list of Chunk objects with text and position metadata.\n\n"
      "Example:\n"
      "    ```python\n"
      "    from brasswick import chunk\n\n"
      "    chunks = chunk(\"Long document text...\", size=500, overlap=50, "
      "strategy=\"recursive\")\n"
      "    for c in chunks:\n"
      "        print(c.index, c.text[:50])\n"
      "    ```");
}

Py_ssize_t chunk_len(PyObject* self) {
  return static_cast<Py_ssize_t>(Class<Chunk>::get(self).text.size());
}

PyObject* make_chunk_type() {
  return Define<Chunk>("Chunk", "A chunk of text with position metadata.")
      .prop<&Chunk::text>("text", "The chunk content")
      .prop<&Chunk::index>("index", "Position in the original document (0-indexed)")
      .prop<&Chunk::start_char>("start_char", "Starting character position in original text")
      .prop<&Chunk::end_char>("end_char", "Ending character position in original text")
      .repr<[](const Chunk& c) { return c.repr(); }>()
      .slot(Py_sq_length, reinterpret_cast<void*>(&chunk_len))
      .make();
}

Registrar reg_chunk_type("Chunk", make_chunk_type);
Registrar reg_chunk("chunk", make_chunk_function);

}  // namespace
}  // namespace bw::py
