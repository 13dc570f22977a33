/*
 * VectorIndex keeps each document's id, content and metadata in docs_, its embedding at the same
 * position in vectors_, and its position in positions_ under its id. Writers take the lock
 * exclusively and change all three together, so a position names the same document in each;
 * readers take it shared. Removal moves the last document into the freed position, and vectors_
 * does the same, so positions stay dense. Search scores every position with one cosine scan and
 * ranks the results by score, then by position.
 */
#include "rag/index.h"

#include <algorithm>
#include <cmath>
#include <mutex>

#include "knowledge/types.h"

namespace bw::rag {

EmbeddedDocument EmbeddedDocument::with_metadata(std::string key, Json value) const {
  EmbeddedDocument d = *this;
  d.metadata.insert_or_assign(std::move(key), std::move(value));
  return d;
}

std::string EmbeddedDocument::repr() const {
  return "EmbeddedDocument(id='" + id + "', embedding_dim=" + std::to_string(embedding.size()) +
         ")";
}

std::string VectorSearchResult::repr() const {
  return "VectorSearchResult(id='" + document.id + "', score=" + knowledge::format_score(score) +
         ")";
}

VectorIndex VectorIndex::with_documents(std::vector<EmbeddedDocument> documents) {
  VectorIndex index;
  index.add_batch(std::move(documents));
  return index;
}

void VectorIndex::add(EmbeddedDocument document) {
  std::unique_lock lock(lock_.m);
  // document.id has been moved into the entry by now, so the lookup must use entry.id. An id
  // already present keeps its position and has its embedding and entry replaced there.
  Entry entry{std::move(document.id), std::move(document.content), std::move(document.metadata)};
  auto it = positions_.find(entry.id);
  if (it != positions_.end()) {
    vectors_.assign(it->second, document.embedding);
    docs_[it->second] = std::move(entry);
    return;
  }
  vectors_.push_back(document.embedding);
  // The new position is docs_.size() before the push, the same index push_back just gave the
  // embedding in vectors_.
  positions_.emplace(entry.id, docs_.size());
  docs_.push_back(std::move(entry));
}

void VectorIndex::add_batch(std::vector<EmbeddedDocument> documents) {
  for (auto& d : documents) add(std::move(d));
}

// The caller holds the lock; the result is a copy of the entry and embedding.
EmbeddedDocument VectorIndex::document_at(size_t pos) const {
  const Entry& e = docs_[pos];
  return {e.id, e.content, vectors_.get(pos), e.metadata};
}

std::optional<EmbeddedDocument> VectorIndex::get(std::string_view id) const {
  std::shared_lock lock(lock_.m);
  auto it = positions_.find(id);
  if (it == positions_.end()) return std::nullopt;
  return document_at(it->second);
}

std::vector<std::string> VectorIndex::ids() const {
  std::shared_lock lock(lock_.m);
  std::vector<std::string> out;
  out.reserve(docs_.size());
  for (const auto& e : docs_) out.push_back(e.id);
  return out;
}

bool VectorIndex::remove(std::string_view id) {
  std::unique_lock lock(lock_.m);
  auto it = positions_.find(id);
  if (it == positions_.end()) return false;
  size_t pos = it->second;
  positions_.erase(it);
  size_t last = docs_.size() - 1;
  // Example: with docs [a, b, c], removing a moves c to position 0 and points c's id at 0;
  // removing c itself moves nothing.
  if (pos != last) {
    docs_[pos] = std::move(docs_[last]);
    positions_.find(docs_[pos].id)->second = pos;
  }
  docs_.pop_back();
  // swap_remove makes the same move among the embeddings, keeping them aligned with docs_.
  vectors_.swap_remove(pos);
  return true;
}

void VectorIndex::clear() {
  std::unique_lock lock(lock_.m);
  docs_.clear();
  vectors_.clear();
  positions_.clear();
}

std::vector<VectorSearchResult> VectorIndex::search(Vec query, size_t limit) const {
  return ranked(query, limit, std::nullopt);
}

std::vector<VectorSearchResult> VectorIndex::search_with_threshold(Vec query, size_t limit,
                                                                   float min_score) const {
  return ranked(query, limit, min_score);
}

std::vector<VectorSearchResult> VectorIndex::ranked(Vec query, size_t limit,
                                                    std::optional<float> min_score) const {
  std::shared_lock lock(lock_.m);
  if (limit == 0 || docs_.empty()) return {};
  std::vector<float> scores(docs_.size());
  vectors_.cosines(query, scores.data());
  struct Hit {
    float score;
    size_t pos;
  };
  // Highest first; ties by position, which is what a stable sort by score gives. NaN scores
  // are kept, after every number.
  auto before = [](const Hit& a, const Hit& b) {
    bool an = std::isnan(a.score);
    bool bn = std::isnan(b.score);
    // When exactly one score is NaN, the number comes first.
    if (an != bn) return bn;
    if (!an && a.score != b.score) return a.score > b.score;
    return a.pos < b.pos;
  };
  // A few results out of many: keep the best `limit` in a heap whose top is the worst kept,
  // so most documents cost one comparison. Otherwise collect all and select.
  bool few = limit < docs_.size() / 8;
  std::vector<Hit> hits;
  hits.reserve(few ? limit : docs_.size());
  for (size_t p = 0; p < docs_.size(); ++p) {
    Hit h{scores[p], p};
    // With a threshold, NaN scores also fail this test and are dropped.
    if (min_score && !(h.score >= *min_score)) continue;
    if (!few || hits.size() < limit) {
      hits.push_back(h);
      if (few) std::push_heap(hits.begin(), hits.end(), before);
    } else if (before(h, hits.front())) {
      std::pop_heap(hits.begin(), hits.end(), before);
      hits.back() = h;
      std::push_heap(hits.begin(), hits.end(), before);
    }
  }
  size_t keep = std::min(limit, hits.size());
  if (few) {
    // sort_heap orders the heap by `before`, so the best hit comes first.
    std::sort_heap(hits.begin(), hits.end(), before);
  } else {
    // keep can be below limit when the threshold left fewer hits; nth_element puts the best keep
    // hits in front, and only those are sorted.
    auto mid = hits.begin() + static_cast<ptrdiff_t>(keep);
    std::nth_element(hits.begin(), mid, hits.end(), before);
    std::sort(hits.begin(), mid, before);
  }
  std::vector<VectorSearchResult> out;
  out.reserve(keep);
  for (size_t i = 0; i < keep; ++i) out.push_back({document_at(hits[i].pos), hits[i].score});
  return out;
}

}  // namespace bw::rag
