// The chunk function and the Chunk class.
//
// Chunking runs with the GIL released and collects byte ranges; the Python objects are made
// afterwards. A chunk whose text is a piece of the input (the fixed and recursive strategies)
// does not copy it: it keeps the input str and the byte range and makes the text str when
// `text` is read. Re-joined texts (sentence and paragraph strategies) are made at once.
#include <algorithm>

#include "chunking/chunk.h"
#include "kit/def.h"
#include "kit/registry.h"
#include "retrieval.h"

namespace bw::py {
namespace {

// A chunk as Python sees it. `source` is always an exact str, which cannot take part in a
// reference cycle, so the class needs no cycle-collector support.
struct PyChunk {
  Ref source;
  size_t begin = 0;  // the text's byte range in the UTF-8 form of `source`
  size_t end = 0;
  uint64_t index = 0;
  uint64_t start_char = 0;
  uint64_t end_char = 0;
  bool whole = false;  // the text is all of `source`

  // The text's UTF-8 bytes; empty (with an exception set) only on memory exhaustion.
  std::string_view utf8() const {
    Py_ssize_t n = 0;
    const char* data = PyUnicode_AsUTF8AndSize(source.get(), &n);
    if (!data) return {};
    return std::string_view(data, static_cast<size_t>(n)).substr(begin, end - begin);
  }
};

PyObject* chunk_text_of(const PyChunk& c) {
  if (c.whole) return Ref(c.source).release();
  if (PyUnicode_IS_COMPACT_ASCII(c.source.get())) {
    return PyUnicode_Substring(c.source.get(), static_cast<Py_ssize_t>(c.begin),
                               static_cast<Py_ssize_t>(c.end));
  }
  std::string_view bytes = c.utf8();
  if (bytes.empty() && PyErr_Occurred()) return nullptr;
  return PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "strict");
}

// Collects the chunks as byte ranges: into the input where the text is a piece of it, into an
// arena of re-joined texts otherwise. Touches no Python object.
class Ranges final : public chunking::ChunkSink {
 public:
  struct Range {
    bool in_input;
    size_t offset;
    size_t length;
    uint64_t start_char;
    uint64_t end_char;
  };

  // Room for the chunks a text of this size usually gives (chunks rarely advance by less
  // than half their size), so that a long text does not regrow and copy the list.
  Ranges(std::string_view input, size_t size) : input_(input) {
    ranges.reserve(std::min<size_t>(input.size() / std::max<size_t>(size / 2, 1) + 1, 1 << 20));
  }

  void add(std::string_view text, uint64_t start_char, uint64_t end_char) override {
    auto at = reinterpret_cast<uintptr_t>(text.data());
    auto base = reinterpret_cast<uintptr_t>(input_.data());
    if (at >= base && at + text.size() <= base + input_.size()) {
      ranges.push_back({true, at - base, text.size(), start_char, end_char});
    } else {
      ranges.push_back({false, arena.size(), text.size(), start_char, end_char});
      arena.append(text);
    }
  }

  std::vector<Range> ranges;
  std::string arena;

 private:
  std::string_view input_;
};

PyObject* chunk_fn(PyObject* text_arg, uint64_t size, uint64_t overlap,
                   std::string_view strategy) {
  std::string_view text;
  if (!to_str_view(text_arg, "text", &text)) return nullptr;
  auto s = chunking::parse_strategy(strategy);
  if (!s) {
    return raise_value("Unknown strategy: " + std::string(strategy) +
                       ". Use 'fixed', 'recursive', 'sentence', or 'paragraph'");
  }
  // A str subclass could carry attributes and so join a cycle; chunks keep an exact str.
  Ref source = Ref::steal(PyUnicode_FromObject(text_arg));
  if (!source) return nullptr;
  Ranges ranges(text, size);
  auto done = without_gil([&] { return chunking::chunk(text, size, overlap, *s, ranges); });
  if (!done) return raise_value(done.error().message);

  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(ranges.ranges.size())));
  if (!list) return nullptr;
  for (size_t i = 0; i < ranges.ranges.size(); ++i) {
    const auto& r = ranges.ranges[i];
    PyChunk c{source, r.offset, r.offset + r.length, i, r.start_char, r.end_char,
              r.length == text.size()};
    if (!r.in_input) {
      c.source = Ref::steal(PyUnicode_DecodeUTF8(ranges.arena.data() + r.offset,
                                                 static_cast<Py_ssize_t>(r.length), "strict"));
      if (!c.source) return nullptr;
      c.begin = 0;
      c.end = r.length;
      c.whole = true;
    }
    PyObject* obj = Class<PyChunk>::create(std::move(c));
    if (!obj) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), obj);
  }
  return list.release();
}

PyObject* make_chunk_function() {
  return function<&chunk_fn>(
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
  const PyChunk& c = Class<PyChunk>::get(self);
  return static_cast<Py_ssize_t>(c.end - c.begin);
}

PyObject* chunk_repr(const PyChunk& c) {
  std::string_view bytes = c.utf8();
  if (bytes.empty() && PyErr_Occurred()) return nullptr;
  return str(chunking::chunk_repr(bytes, c.index, c.start_char, c.end_char)).release();
}

PyObject* make_chunk_type() {
  return Define<PyChunk>("Chunk", "A chunk of text with position metadata.")
      .prop<&chunk_text_of>("text", "The chunk content")
      .prop<&PyChunk::index>("index", "Position in the original document (0-indexed)")
      .prop<&PyChunk::start_char>("start_char", "Starting character position in original text")
      .prop<&PyChunk::end_char>("end_char", "Ending character position in original text")
      .repr<&chunk_repr>()
      .slot(Py_sq_length, reinterpret_cast<void*>(&chunk_len))
      .make();
}

Registrar reg_chunk_type("Chunk", make_chunk_type);
Registrar reg_chunk("chunk", make_chunk_function);

}  // namespace
}  // namespace bw::py
