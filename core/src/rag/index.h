// Documents with embeddings and a brute-force index ranked by cosine similarity.
//
// The index is a list of documents plus a map from id to list position. Replacing a document
// keeps its position; removing one moves the last document into its place. Searches may run
// on several threads at once and beside the owner's reads; changes wait until no search runs.
#pragma once

#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "json/json.h"
#include "rag/embedding_blocks.h"

namespace bw::rag {

struct EmbeddedDocument {
  std::string id;
  std::string content;
  std::vector<float> embedding;
  JsonObject metadata;

  static EmbeddedDocument make(std::string id, std::string content, std::vector<float> embedding) {
    return {std::move(id), std::move(content), std::move(embedding), {}};
  }
  // A copy with `key` set to `value` (replacing an existing entry).
  EmbeddedDocument with_metadata(std::string key, Json value) const;
  // "EmbeddedDocument(id='a', embedding_dim=3)"
  std::string repr() const;
};

struct VectorSearchResult {
  EmbeddedDocument document;
  float score = 0;
  // "VectorSearchResult(id='a', score=0.500)"
  std::string repr() const;
};

class VectorIndex {
 public:
  static VectorIndex with_documents(std::vector<EmbeddedDocument> documents);

  void add(EmbeddedDocument document);
  void add_batch(std::vector<EmbeddedDocument> documents);
  std::optional<EmbeddedDocument> get(std::string_view id) const;
  std::vector<std::string> ids() const;
  bool remove(std::string_view id);
  void clear();
  size_t len() const { return docs_.size(); }
  bool is_empty() const { return docs_.empty(); }
  // Bytes a search reads from the stored embeddings.
  size_t scan_bytes() const { return vectors_.stored_bytes(); }

  // The `limit` documents most similar to `query`, highest score first; equal scores keep list
  // order and NaN scores (from non-finite elements) come last.
  std::vector<VectorSearchResult> search(Vec query, size_t limit) const;
  // The same among documents whose score is >= min_score (NaN never is).
  std::vector<VectorSearchResult> search_with_threshold(Vec query, size_t limit,
                                                        float min_score) const;

 private:
  // A document without its embedding, which lives in `vectors_` at the same position (with
  // its norm, computed once).
  struct Entry {
    std::string id;
    std::string content;
    JsonObject metadata;
  };
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  std::vector<VectorSearchResult> ranked(Vec query, size_t limit,
                                         std::optional<float> min_score) const;
  EmbeddedDocument document_at(size_t pos) const;

  // A fresh lock for each copy: a copy is a new index.
  struct Lock {
    mutable std::shared_mutex m;
    Lock() = default;
    Lock(const Lock&) {}
    Lock& operator=(const Lock&) { return *this; }
  };

  Lock lock_;
  std::vector<Entry> docs_;
  EmbeddingBlocks vectors_;
  std::unordered_map<std::string, size_t, Hash, std::equal_to<>> positions_;
};

}  // namespace bw::rag
