// EmbeddedDocument, VectorSearchResult, VectorIndex and the vector functions.
//
// Vectors arrive as any sequence of numbers (lists and tuples of floats take a direct path)
// or as a one-dimensional contiguous buffer of float32 or float64 values such as a NumPy
// array. The index lives inside its Python object and is only used with the GIL held.
#include <cstring>

#include "kit/def.h"
#include "kit/sequence.h"
#include "kit/registry.h"
#include "rag/index.h"
#include "rag/vector.h"
#include "retrieval.h"

namespace bw::py {
namespace {

using rag::EmbeddedDocument;
using rag::VectorIndex;
using rag::VectorSearchResult;

// Argument type for the bindings below. Its conversion, to_float_vec, accepts a float buffer or
// any sequence of numbers.
struct FloatVec {
  std::vector<float> v;
};

// 1 when `o` was read as a float buffer, 0 when it is some other kind of buffer, -1 on error.
int from_buffer(PyObject* o, std::vector<float>* out) {
  // PyBUF_ND asks for a C-contiguous buffer with its shape. Exporters that cannot provide one
  // raise, and that error is cleared so the object is read as a sequence.
  Py_buffer view;
  if (PyObject_GetBuffer(o, &view, PyBUF_FORMAT | PyBUF_ND) < 0) {
    PyErr_Clear();  // e.g. not contiguous: read it as a sequence instead
    return 0;
  }
  // A null format means unsigned bytes. Only the prefixes '<', '=' and '@' are skipped; any other
  // prefix leaves a format that matches neither "f" nor "d", so the object falls back to the
  // sequence path.
  const char* f = view.format ? view.format : "B";
  if (*f == '<' || *f == '=' || *f == '@') ++f;
  // The format must match the item size. For example, a float64 NumPy array has format "d" and
  // itemsize 8, takes the f64 branch, and each double is narrowed to float.
  bool f32 = std::strcmp(f, "f") == 0 && view.itemsize == 4;
  bool f64 = std::strcmp(f, "d") == 0 && view.itemsize == 8;
  // Buffers of any other rank or element type, such as a 2-D array or an int32 array, are released
  // and read as sequences instead.
  if (view.ndim != 1 || (!f32 && !f64)) {
    PyBuffer_Release(&view);
    return 0;
  }
  // Because the buffer is contiguous and one-dimensional, shape[0] items occupy exactly n times
  // itemsize bytes, so one memcpy copies float32 data.
  size_t n = static_cast<size_t>(view.shape[0]);
  out->resize(n);
  if (f32) {
    std::memcpy(out->data(), view.buf, n * sizeof(float));
  } else {
    const auto* d = static_cast<const double*>(view.buf);
    for (size_t i = 0; i < n; ++i) (*out)[i] = static_cast<float>(d[i]);
  }
  PyBuffer_Release(&view);
  return 1;
}

bool to_float_vec(PyObject* o, const char* arg, FloatVec* out) {
  // Exact lists and tuples skip the buffer probe. str is also kept off the buffer path.
  bool fast = PyList_CheckExact(o) || PyTuple_CheckExact(o);
  if (!fast && !PyUnicode_Check(o) && PyObject_CheckBuffer(o)) {
    int r = from_buffer(o, &out->v);
    // 1 means the vector is filled and -1 means an exception is set; 0 falls through to the
    // sequence reading.
    if (r != 0) return r > 0;
  }
  if (fast) {
    // The common case: only floats, read without running Python code (which could change
    // the list under the loop).
    const Py_ssize_t n = Py_SIZE(o);
    // PySequence_Fast_ITEMS gives the item array for both exact lists and exact tuples, and
    // Py_SIZE gives their length.
    PyObject** items = PySequence_Fast_ITEMS(o);
    out->v.resize(static_cast<size_t>(n));
    Py_ssize_t i = 0;
    // Stops at the first item that is not an exact float. For [1.0, 2, 3.0] it stops at i = 1, and
    // the whole sequence is read again on the general path.
    for (; i < n && PyFloat_CheckExact(items[i]); ++i) {
      out->v[static_cast<size_t>(i)] = static_cast<float>(PyFloat_AS_DOUBLE(items[i]));
    }
    if (i == n) return true;
  }
  // Discards whatever the fast loop filled before it stopped, since the general path appends from
  // the start.
  out->v.clear();
  // The general path takes any item accepts_float allows. A failure reports the argument name and
  // the item's index.
  return for_each_item(o, arg, "float", [&](PyObject* item, Py_ssize_t i) {
    double d;
    if (PyFloat_CheckExact(item)) {
      d = PyFloat_AS_DOUBLE(item);
    } else if (!accepts_float(item)) {
      return wrong_item_type(item, arg, i, "float");
    } else if (Ref keep = Ref::borrow(item); !to_f64(item, arg, &d)) {  // may run __float__
      return false;
    }
    out->v.push_back(static_cast<float>(d));
    return true;
  });
}

}  // namespace

// With this specialisation, FloatVec can be a parameter of function and method bindings, converted
// by to_float_vec.
template <>
struct Arg<FloatVec> : ValueArg<FloatVec, to_float_vec> {};

namespace {

// ---- functions ----

PyObject* make_cosine() {
  return function<[](const FloatVec& a, const FloatVec& b) {
    return rag::cosine_similarity(a.v, b.v);
  }>("cosine_similarity(a, b)\n--\n\n"
     "Compute cosine similarity between two vectors.\n\n"
     "Returns a value between -1.0 and 1.0.\n\n"
     "Example:\n"
     "    ```python\n"
     "    from brasswick import cosine_similarity\n\n"
     "    cosine_similarity([1.0, 0.0], [1.0, 0.0])  # 1.0\n"
     "    cosine_similarity([1.0, 0.0], [0.0, 1.0])  # 0.0 (orthogonal)\n"
     "    ```");
}

PyObject* make_dot() {
  return function<[](const FloatVec& a, const FloatVec& b) { return rag::dot_product(a.v, b.v); }>(
      "dot_product(a, b)\n--\n\nCompute dot product of two vectors.");
}

PyObject* make_euclidean() {
  return function<[](const FloatVec& a, const FloatVec& b) {
    return rag::euclidean_distance(a.v, b.v);
  }>("euclidean_distance(a, b)\n--\n\nCompute Euclidean distance between two vectors.");
}

PyObject* make_normalize() {
  return function<[](const FloatVec& v) { return rag::normalize(v.v); }>(
      "normalize(v)\n--\n\nNormalize a vector to unit length.");
}

// ---- EmbeddedDocument and VectorSearchResult ----

PyObject* make_embedded_document_type() {
  return Define<EmbeddedDocument>(
             "EmbeddedDocument",
             "EmbeddedDocument(id, content, embedding)\n--\n\n"
             "A document with its embedding vector for similarity search.\n\n"
             "Example:\n"
             "    ```python\n"
             "    from brasswick import EmbeddedDocument\n\n"
             "    doc = EmbeddedDocument(\"doc1\", \"Hello world\", [0.1, 0.2, 0.3])\n"
             "    doc = doc.with_metadata(\"source\", \"web\")\n"
             "    ```")
      .init<[](std::string id, std::string content, FloatVec embedding) {
        // The converted embedding is moved into the document, so the floats are not copied again.
        return EmbeddedDocument::make(std::move(id), std::move(content), std::move(embedding.v));
      }>()
      .method<[](const EmbeddedDocument& d, std::string key, Json value) {
        // The method is const and returns a new document, so the document it is called on keeps
        // its metadata.
        return d.with_metadata(std::move(key), std::move(value));
      }>("with_metadata($self, key, value)\n--\n\nAdd metadata to the document.")
      .prop<&EmbeddedDocument::id>("id", "Get the document ID.")
      .prop<&EmbeddedDocument::content>("content", "Get the document content.")
      .prop<&EmbeddedDocument::embedding>("embedding", "Get the embedding vector.")
      .prop<[](const EmbeddedDocument& d) { return json_object_to_dict(d.metadata); }>(
          "metadata", "Get metadata as a dict.")
      .repr<[](const EmbeddedDocument& d) { return d.repr(); }>()
      .make();
}

PyObject* make_vector_result_type() {
  return Define<VectorSearchResult>("VectorSearchResult", "Result from a vector similarity search.")
      .prop<&VectorSearchResult::document>("document", "Get the matched document.")
      .prop<&VectorSearchResult::score>("score", "Get the similarity score.")
      .repr<[](const VectorSearchResult& r) { return r.repr(); }>()
      .make();
}

// ---- VectorIndex ----

Py_ssize_t index_len(PyObject* self) {
  // Backs len() through the sequence length slot.
  return static_cast<Py_ssize_t>(Class<VectorIndex>::get(self).len());
}

// A large search lets other Python threads run meanwhile: the index guards itself against
// changes made during it. A small one keeps the interpreter lock, which it might otherwise
// have to wait a whole switch interval to get back.
constexpr size_t kScanWithoutGil = size_t{1} << 20;

// Chooses by the index's scan_bytes against 1 << 20 (1048576). For example, 768000 keeps the GIL
// and 1536000 releases it for the search.
template <class F>
auto searching(const VectorIndex& index, F&& search) {
  if (index.scan_bytes() < kScanWithoutGil) return search();
  // The search lambda runs before this call returns, so the query it captures by reference is
  // still alive.
  return without_gil(std::forward<F>(search));
}

PyObject* make_index_type() {
  using I = const VectorIndex&;
  return Define<VectorIndex>(
             "VectorIndex",
             "VectorIndex()\n--\n\n"
             "An in-memory vector index for similarity search.\n\n"
             "Uses brute-force cosine similarity. For production, use a vector database.\n\n"
             "Example:\n"
             "    ```python\n"
             "    from brasswick import EmbeddedDocument, VectorIndex\n\n"
             "    index = VectorIndex()\n"
             "    index.add(EmbeddedDocument(\"1\", \"Hello\", [1.0, 0.0, 0.0]))\n"
             "    index.add(EmbeddedDocument(\"2\", \"World\", [0.0, 1.0, 0.0]))\n"
             "    results = index.search([0.9, 0.1, 0.0], limit=1)\n"
             "    print(results[0].document.id)  # \"1\"\n"
             "    ```")
      .init<[] { return VectorIndex(); }>()
      .method<[](VectorIndex& x, const EmbeddedDocument& d) { x.add(d); }>(
          "add($self, document)\n--\n\nAdd a document to the index.")
      .method<[](VectorIndex& x, Seq<EmbeddedDocument> docs) {
        x.add_batch(std::move(docs.items));
      }>(
          "add_batch($self, documents)\n--\n\nAdd multiple documents to the index.")
      .method<[](VectorIndex& x, std::string_view id) { return x.remove(id); }>(
          "remove($self, id)\n--\n\nRemove a document from the index.")
      .method<[](I x, std::string_view id) { return x.get(id); }>(
          "get($self, id)\n--\n\nGet a document by ID.")
      .method<[](I x, const FloatVec& query, uint64_t limit) {
        // `limit` arrives as an unsigned 64-bit value and is cast to size_t for the index.
        return searching(x, [&] { return x.search(query.v, static_cast<size_t>(limit)); });
      }>("search($self, query, limit)\n--\n\n"
         "Search for similar documents.\n\n"
         "Args:\n"
         "    query: Query embedding vector\n"
         "    limit: Maximum number of results\n\n"
         "Returns:\n"
         "    List of VectorSearchResult sorted by similarity (highest first)")
      .method<[](I x, const FloatVec& query, uint64_t limit, float min_score) {
        return searching(x, [&] {
          return x.search_with_threshold(query.v, static_cast<size_t>(limit), min_score);
        });
      }>("search_with_threshold($self, query, limit, min_score)\n--\n\n"
         "Search with a minimum score threshold.")
      .method<[](I x) { return x.is_empty(); }>(
          "is_empty($self)\n--\n\nCheck if the index is empty.")
      .method<[](VectorIndex& x) { x.clear(); }>("clear($self)\n--\n\nClear all documents.")
      .method<[](I x) { return x.ids(); }>("ids($self)\n--\n\nGet all document IDs.")
      .method<[](Seq<EmbeddedDocument> docs) {
        // Takes no index parameter and builds a new index from the given documents in one step.
        return VectorIndex::with_documents(std::move(docs.items));
      }>("with_documents(documents)\n--\n\nCreate an index with initial documents.")
      .slot(Py_sq_length, reinterpret_cast<void*>(&index_len))
      .make();
}

// Each Registrar pairs a Python name with the maker function that builds that type or function.
Registrar reg_embedded("EmbeddedDocument", make_embedded_document_type);
Registrar reg_vector_result("VectorSearchResult", make_vector_result_type);
Registrar reg_index("VectorIndex", make_index_type);
Registrar reg_cosine("cosine_similarity", make_cosine);
Registrar reg_dot("dot_product", make_dot);
Registrar reg_euclidean("euclidean_distance", make_euclidean);
Registrar reg_normalize("normalize", make_normalize);

}  // namespace
}  // namespace bw::py
