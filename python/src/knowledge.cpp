// Document, SearchOptions, ListOptions, SearchResult, KnowledgeStats and LocalKnowledgeBackend.
//
// The store is in memory and its operations never wait on I/O, so the methods run them on the
// calling thread. Those that scan or prepare text release the GIL meanwhile: the store has its
// own lock, and the records they read are immutable Python values.
#include "kit/def.h"
#include "kit/sequence.h"
#include "kit/registry.h"
#include "knowledge/local.h"
#include "retrieval.h"

namespace bw::py {
namespace {

using knowledge::Document;
using knowledge::KnowledgeStats;
using knowledge::ListOptions;
using knowledge::LocalKnowledgeBackend;
using knowledge::SearchOptions;
using knowledge::SearchResult;

// ---- Document ----

PyObject* make_document_type() {
  // The constructor's parameters come from the first line of the docstring: id and content are
  // required, and namespace defaults to None. make() returns the new type object that this factory
  // hands to the registry.
  return Define<Document>(
             "Document",
             "Document(id, content, namespace=None)\n--\n\n"
             "A document in the knowledge base.\n\n"
             "Example:\n"
             "    ```python\n"
             "    from brasswick import Document\n\n"
             "    doc = Document(\"doc1\", \"This is the document content\")\n"
             "    doc = Document(\"doc2\", \"More content\", namespace=\"tech\")\n"
             "    doc = doc.with_metadata(\"author\", \"Alice\")\n"
             "    ```")
      .init<[](std::string id, std::string content, std::optional<std::string> ns) {
        // A namespace of None, or one left out, arrives as nullopt. The converted strings belong
        // to the call, so they are moved into the record.
        return Document::make(std::move(id), std::move(content), std::move(ns));
      }>()
      .method<[](const Document& d, std::string key, Json value) {
        // The result is a Document value, which to_py turns into a new instance; the instance the
        // method was called on keeps its old metadata. value may be any object, as Json takes any.
        return d.with_metadata(std::move(key), std::move(value));
      }>("with_metadata($self, key, value)\n--\n\n"
         "Add metadata to the document.\n\n"
         "Args:\n"
         "    key: Metadata key\n"
         "    value: Metadata value (will be converted to JSON)\n\n"
         "Returns:\n"
         "    A new Document with the metadata added")
      .prop<&Document::id>("id", "Get the document ID.")
      .prop<&Document::content>("content", "Get the document content.")
      .prop<&Document::namespace_>("namespace", "Get the document namespace.")
      .prop<[](const Document& d) { return json_object_to_dict(d.metadata); }>(
          "metadata", "Get metadata as a dict.")
      .prop<&Document::created_at>("created_at", "Get the created timestamp.")
      .prop<&Document::updated_at>("updated_at", "Get the updated timestamp.")
      .repr<[](const Document& d) { return d.repr(); }>()
      .make();
}

// ---- SearchOptions and ListOptions: builders that return changed copies ----

template <class O, auto Field, class V>
O with(const O& o, V v) {
  // Copies the options, sets the one member that Field points to, and returns the copy. For
  // example, opts.limit(10) yields a new value with limit 10 and leaves opts as it was. V fixes
  // the Python-side conversion, so limit(-1) is refused through the unsigned integer conversion.
  O copy = o;
  copy.*Field = std::move(v);
  return copy;
}

// The same limit text serves both options types. It is parsed when each type is made, so a
// malformed line here fails at import with SystemError.
constexpr const char* kLimitDoc = "limit($self, limit)\n--\n\nSet the maximum number of results.";
constexpr const char* kNamespaceDoc = "namespace($self, namespace)\n--\n\nFilter by namespace.";

PyObject* make_search_options_type() {
  using O = SearchOptions;
  // SearchOptions() takes no arguments. Because every setter returns a copy, each step of
  // opts.limit(10).namespace("tech") builds a fresh value and earlier ones never change.
  return Define<O>("SearchOptions",
                   "SearchOptions()\n--\n\n"
                   "Options for searching the knowledge base.\n\n"
                   "Example:\n"
                   "    ```python\n"
                   "    from brasswick import SearchOptions\n\n"
                   "    opts = SearchOptions()\n"
                   "    opts = opts.limit(10).namespace(\"tech\").min_score(0.5)\n"
                   "    ```")
      .init<[] { return O{}; }>()
      .method<&with<O, &O::limit, uint64_t>>(kLimitDoc)
      .method<&with<O, &O::namespace_, std::string>>(kNamespaceDoc)
      .method<&with<O, &O::min_score, float>>(
          "min_score($self, score)\n--\n\nSet minimum relevance score.")
      .method<[](const O& o, std::string key, Json value) {
        // The filter method copies the options and changes only the copy, like the setters above.
        O copy = o;
        // insert_or_assign keeps the last value for a repeated key: filter("a", 1).filter("a", 2)
        // leaves a at 2.
        copy.filters.insert_or_assign(std::move(key), std::move(value));
        return copy;
      }>("filter($self, key, value)\n--\n\nAdd a metadata filter.")
      .method<&with<O, &O::include_highlights, bool>>(
          "include_highlights($self, include)\n--\n\nInclude highlighted snippets in results.")
      .make();
}

PyObject* make_list_options_type() {
  using O = ListOptions;
  // The builder here follows the SearchOptions pattern, with offset added.
  return Define<O>("ListOptions",
                   "ListOptions()\n--\n\n"
                   "Options for listing documents.\n\n"
                   "Example:\n"
                   "    ```python\n"
                   "    from brasswick import ListOptions\n\n"
                   "    opts = ListOptions().limit(20).offset(10).namespace(\"tech\")\n"
                   "    ```")
      .init<[] { return O{}; }>()
      .method<&with<O, &O::limit, uint64_t>>(kLimitDoc)
      .method<&with<O, &O::offset, uint64_t>>(
          "offset($self, offset)\n--\n\nSet the offset for pagination.")
      .method<&with<O, &O::namespace_, std::string>>(kNamespaceDoc)
      .make();
}

// ---- results ----

PyObject* make_search_result_type() {
  // Search results are returned as SearchResult values, and to_py builds each instance from this
  // type. If the type were not registered, that step would fail with SystemError.
  return Define<SearchResult>("SearchResult", "A search result from the knowledge base.")
      .prop<&SearchResult::document>("document", "Get the matched document.")
      .prop<&SearchResult::score>("score", "Get the relevance score (0.0 to 1.0).")
      .prop<&SearchResult::highlights>("highlights", "Get highlighted snippets from the document.")
      .repr<[](const SearchResult& r) { return r.repr(); }>()
      .make();
}

// stats() returns a KnowledgeStats value, which becomes an instance of this type in the same way.
PyObject* make_stats_type() {
  return Define<KnowledgeStats>("KnowledgeStats", "Statistics about the knowledge base.")
      .prop<&KnowledgeStats::document_count>("document_count", "Total number of documents.")
      .prop<&KnowledgeStats::namespace_count>("namespace_count", "Number of namespaces.")
      .prop<&KnowledgeStats::namespaces>("namespaces", "List of namespace names.")
      .repr<[](const KnowledgeStats& s) { return s.repr(); }>()
      .make();
}

// ---- LocalKnowledgeBackend ----

using B = const LocalKnowledgeBackend&;

PyObject* make_backend_type() {
  // Each method gets the backend as a const reference (B) and reaches its store through store().
  return Define<LocalKnowledgeBackend>(
             "LocalKnowledgeBackend",
             "LocalKnowledgeBackend()\n--\n\n"
             "An in-memory knowledge backend for development and testing.\n\n"
             "Uses simple text matching for search (not production-grade).\n\n"
             "Example:\n"
             "    ```python\n"
             "    from brasswick import Document, LocalKnowledgeBackend, SearchOptions\n\n"
             "    backend = LocalKnowledgeBackend()\n"
             "    backend.upload([\n"
             "        Document(\"py\", \"Python is a dynamic programming language\"),\n"
             "        Document(\"cpp\", \"C++ is a systems programming language\"),\n"
             "    ])\n"
             "    for result in backend.search(\"programming\", SearchOptions().limit(5)):\n"
             "        print(result.document.id, result.score)\n"
             "    ```")
      .init<[] { return LocalKnowledgeBackend(); }>()
      .method<[](B b, Seq<Document> docs) {
        // The Seq conversion copies every Document out of its instance before the body runs, while
        // the GIL is still held. The work done without the GIL therefore touches only C++ values,
        // which are then moved into upload.
        return without_gil([&] { return b.store().upload(std::move(docs.items)); });
      }>("upload($self, documents)\n--\n\n"
         "Upload documents to the knowledge base.\n\n"
         "Args:\n"
         "    documents: List of Document objects to upload\n\n"
         "Returns:\n"
         "    List of uploaded document IDs")
      .method<[](B b, std::string_view query, const SearchOptions& o) {
        // query views the caller's str, which stays alive for the call. Options values are never
        // changed in place by their builders, so reading o without the GIL sees a fixed value.
        return without_gil([&] { return b.store().search(query, o); });
      }>("search($self, query, options)\n--\n\n"
         "Search for documents matching a query.\n\n"
         "Args:\n"
         "    query: Search query string\n"
         "    options: Search options (limit, namespace, filters)\n\n"
         "Returns:\n"
         "    List of SearchResult objects sorted by relevance")
      .method<[](B b, std::string_view id) { return b.store().get(id); }>(
          "get($self, id)\n--\n\n"
          "Get a document by ID.\n\n"
          "Args:\n"
          "    id: Document ID\n\n"
          "Returns:\n"
          "    Document if found, None otherwise")
      .method<[](B b, const ListOptions& o) {
        // The same holds for o here, since ListOptions builders also return copies.
        return without_gil([&] { return b.store().list(o); });
      }>("list($self, options)\n--\n\n"
         "List documents in the knowledge base.\n\n"
         "Args:\n"
         "    options: List options (limit, offset, namespace)\n\n"
         "Returns:\n"
         "    List of Document objects")
      .method<[](B b, std::string_view id) { return b.store().remove(id); }>(
          "delete($self, id)\n--\n\n"
          "Delete a document by ID.\n\n"
          "Args:\n"
          "    id: Document ID\n\n"
          "Returns:\n"
          "    True if deleted, False if not found")
      .method<[](B b, const Document& d) {
        // d refers into the Python instance, so it is copied while the GIL is still held. Only the
        // copy is moved into update.
        Document copy = d;
        return without_gil([&] { return b.store().update(std::move(copy)); });
      }>("update($self, document)\n--\n\n"
         "Update an existing document.\n\n"
         "Args:\n"
         "    document: Updated document (must have existing ID)\n\n"
         "Returns:\n"
         "    True if updated, False if not found")
      .method<[](B b) { return without_gil([&] { return b.store().stats(); }); }>(
          "stats($self)\n--\n\n"
          "Get statistics about the knowledge base.\n\n"
          "Returns:\n"
          "    KnowledgeStats object")
      .method<[](B b, std::optional<std::string> ns) {
        // A namespace of None arrives as nullopt, which is passed to clear as it stands.
        return without_gil([&] { return b.store().clear(ns); });
      }>("clear($self, namespace=None)\n--\n\n"
         "Clear documents in a namespace or all documents.\n\n"
         "Args:\n"
         "    namespace: Namespace to clear (None clears all)\n\n"
         "Returns:\n"
         "    Number of documents deleted")
      .method<[](Seq<Document> docs) {
        // The docstring has no $self, matching the lambda, which takes no backend. The documents
        // are copied out as in upload, and the new backend value becomes an instance of this type.
        return without_gil(
            [&] { return LocalKnowledgeBackend::with_documents(std::move(docs.items)); });
      }>("with_documents(documents)\n--\n\nCreate a local backend with initial documents.")
      .make();
}

// The order of these registrations has no effect. The table is sorted by name, and the module's
// entry adds the types in its own order.
Registrar reg_document("Document", make_document_type);
Registrar reg_search_result("SearchResult", make_search_result_type);
Registrar reg_search_options("SearchOptions", make_search_options_type);
Registrar reg_list_options("ListOptions", make_list_options_type);
Registrar reg_stats("KnowledgeStats", make_stats_type);
Registrar reg_backend("LocalKnowledgeBackend", make_backend_type);

}  // namespace
}  // namespace bw::py
