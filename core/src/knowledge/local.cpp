/*
 * Implements the in-memory store over one map from id to an entry that pairs a document with its
 * prepared lowered words, and wraps each operation in a coroutine for the asynchronous interface.
 * Writers prepare the words before taking the exclusive lock, so only timestamping and the map
 * change run under it; readers take the shared lock. Search filters by namespace and metadata,
 * scores each remaining document with keyword_score, sorts, cuts at the limit and only then builds
 * highlights. Each backend method moves its arguments into a lambda and hands run_on a copy of the
 * shared store pointer, so every task keeps the store alive.
 */
#include "knowledge/local.h"

#include <algorithm>
#include <mutex>
#include <set>

#include "text/clock.h"

namespace bw::knowledge {
namespace {

bool in_namespace(const Document& d, const std::optional<std::string>& ns) {
  // With no namespace option every document matches; otherwise the optional comparison means a
  // document without a namespace never matches a named one.
  return !ns || d.namespace_ == ns;
}

// Each filter entry must exist in the metadata with an equal value, so an empty filter object
// passes every document.
bool passes_filters(const Document& d, const JsonObject& filters) {
  for (const auto& [key, value] : filters) {
    auto it = d.metadata.find(key);
    // Json equality keeps number kinds apart: the integer 1 is not the float 1.0.
    if (it == d.metadata.end() || !(it->second == value)) return false;
  }
  return true;
}

}  // namespace

LocalStore::Entry LocalStore::prepare(Document doc) {
  ContentWords words = ContentWords::of(doc.content);
  return Entry{std::move(doc), std::move(words)};
}

LocalStore::LocalStore(std::vector<Document> documents) {
  for (auto& d : documents) {
    std::string id = d.id;
    // The id is copied out before the document is moved into prepare, so the key is never read
    // from a moved-from document; a later duplicate id replaces the earlier entry.
    entries_.insert_or_assign(std::move(id), prepare(std::move(d)));
  }
}

std::vector<std::string> LocalStore::upload(std::vector<Document> documents) {
  // Lowering and splitting happen before the lock is taken.
  std::vector<Entry> prepared;
  prepared.reserve(documents.size());
  for (auto& d : documents) prepared.push_back(prepare(std::move(d)));
  std::vector<std::string> ids;
  ids.reserve(prepared.size());
  std::unique_lock lock(mutex_);
  // One timestamp serves the whole batch, and created_at is kept when the caller already set it.
  uint64_t now = unix_seconds();
  for (auto& e : prepared) {
    if (!e.doc.created_at) e.doc.created_at = now;
    e.doc.updated_at = now;
    // Ids are returned in input order, duplicates included: two documents with the same id yield
    // two ids but only the later one stays stored.
    ids.push_back(e.doc.id);
    std::string id = e.doc.id;
    entries_.insert_or_assign(std::move(id), std::move(e));
  }
  return ids;
}

std::vector<SearchResult> LocalStore::search(std::string_view query,
                                             const SearchOptions& options) const {
  QueryTerms terms = QueryTerms::of(query);
  struct Hit {
    float score;
    const Entry* entry;
  };
  std::vector<Hit> hits;
  std::shared_lock lock(mutex_);
  // The map's nodes and texts lie scattered in memory: fetching a few entries ahead keeps the
  // scan from waiting on each one in turn.
  constexpr int kAhead = 4;
  // The ahead iterator runs kAhead entries in front of the loop and fetches at most 512 bytes of
  // that entry's words in 64-byte steps, that is eight lines; the results do not depend on it.
  auto ahead = entries_.begin();
  for (int i = 0; i < kAhead && ahead != entries_.end(); ++i) ++ahead;
  for (const auto& [id, e] : entries_) {
    if (ahead != entries_.end()) {
      const std::string& words = ahead->second.words.joined;
      for (size_t off = 0; off < words.size() && off < 512; off += 64) {
        __builtin_prefetch(words.data() + off);
      }
      ++ahead;
    }
    if (!in_namespace(e.doc, options.namespace_) || !passes_filters(e.doc, options.filters)) {
      continue;
    }
    float score = keyword_score(e.words, terms.distinct);
    // With min_score set, a zero score can pass, so min_score 0 admits every filtered document;
    // without it only positive scores count.
    bool admitted = options.min_score ? score >= *options.min_score : score > 0;
    // The pointer into the map stays valid because the shared lock is held until the results are
    // copied out.
    if (admitted) hits.push_back({score, &e});
  }
  // The stable sort keeps equal scores in the map's iteration order, which follows the
  // unordered_map and not insertion.
  std::stable_sort(hits.begin(), hits.end(),
                   [](const Hit& a, const Hit& b) { return a.score > b.score; });
  // A limit of 0 leaves no results.
  if (options.limit && hits.size() > *options.limit) hits.resize(*options.limit);
  // Highlights depend on nothing but the document and the query, so only the results that
  // survive the cut need them.
  std::vector<SearchResult> out;
  out.reserve(hits.size());
  for (const Hit& h : hits) {
    // Each result copies the document; highlights use every query term, repeats included, while
    // scoring used only the distinct ones.
    out.push_back({h.entry->doc, h.score,
                   options.include_highlights ? highlights(h.entry->doc.content, terms.all)
                                              : std::vector<std::string>{}});
  }
  return out;
}

std::optional<Document> LocalStore::get(std::string_view id) const {
  std::shared_lock lock(mutex_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return std::nullopt;
  // The document is copied while the shared lock is still held.
  return it->second.doc;
}

std::vector<Document> LocalStore::list(const ListOptions& options) const {
  std::shared_lock lock(mutex_);
  std::vector<const Document*> docs;
  for (const auto& [id, e] : entries_) {
    if (in_namespace(e.doc, options.namespace_)) docs.push_back(&e.doc);
  }
  // Sorting pointers keeps the copies down to the documents that survive the slice.
  std::sort(docs.begin(), docs.end(),
            [](const Document* a, const Document* b) { return a->id < b->id; });
  // An offset past the end clamps to the size and gives an empty list. Example: 5 documents,
  // offset 3, limit 10 give from 3 and to 3 + min(10, 2) = 5.
  size_t from = std::min<uint64_t>(options.offset.value_or(0), docs.size());
  size_t to = docs.size();
  if (options.limit) to = from + std::min<uint64_t>(*options.limit, to - from);
  std::vector<Document> out;
  out.reserve(to - from);
  for (size_t i = from; i < to; ++i) out.push_back(*docs[i]);
  return out;
}

bool LocalStore::remove(std::string_view id) {
  std::unique_lock lock(mutex_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return false;
  entries_.erase(it);
  return true;
}

bool LocalStore::update(Document document) {
  // Preparation happens before the lock; for an unknown id the work is discarded and false
  // returned, and created_at comes from the caller, not from the stored document.
  Entry prepared = prepare(std::move(document));
  std::unique_lock lock(mutex_);
  auto it = entries_.find(prepared.doc.id);
  if (it == entries_.end()) return false;
  prepared.doc.updated_at = unix_seconds();
  it->second = std::move(prepared);
  return true;
}

uint64_t LocalStore::clear(const std::optional<std::string>& ns) {
  std::unique_lock lock(mutex_);
  // Without a namespace every document goes; a named clear never removes documents that have no
  // namespace.
  if (!ns) {
    uint64_t n = entries_.size();
    entries_.clear();
    return n;
  }
  return std::erase_if(entries_, [&](const auto& kv) { return kv.second.doc.namespace_ == ns; });
}

KnowledgeStats LocalStore::stats() const {
  // The set holds views into the stored namespaces, valid while the lock is held; it keeps each
  // name once in ascending byte order before assign copies them out.
  std::set<std::string_view> names;
  KnowledgeStats s;
  std::shared_lock lock(mutex_);
  for (const auto& [id, e] : entries_) {
    if (e.doc.namespace_) names.insert(*e.doc.namespace_);
  }
  s.document_count = entries_.size();
  s.namespaces.assign(names.begin(), names.end());
  s.namespace_count = s.namespaces.size();
  return s;
}

// ---- the asynchronous face ----
// Each task owns the store through its own handle; the operations themselves never wait.

namespace {

// The store is taken by value, so the coroutine frame holds its own shared pointer for as long as
// the task lives; the operation's return value is always wrapped as a success, never as an error.
template <class F>
auto run_on(std::shared_ptr<LocalStore> store, F op)
    -> rt::Task<Result<decltype(op(*store))>> {
  co_return op(*store);
}

}  // namespace

rt::Task<Result<std::vector<std::string>>> LocalKnowledgeBackend::upload(
    std::vector<Document> documents) {
  // The lambda is mutable so that its captured documents can be moved into upload.
  return run_on(store_, [d = std::move(documents)](LocalStore& s) mutable {
    return s.upload(std::move(d));
  });
}

rt::Task<Result<std::vector<SearchResult>>> LocalKnowledgeBackend::search(
    std::string query, SearchOptions options) {
  return run_on(store_, [q = std::move(query), o = std::move(options)](LocalStore& s) {
    return s.search(q, o);
  });
}

rt::Task<Result<std::optional<Document>>> LocalKnowledgeBackend::get(std::string id) {
  return run_on(store_, [id = std::move(id)](LocalStore& s) { return s.get(id); });
}

rt::Task<Result<std::vector<Document>>> LocalKnowledgeBackend::list(ListOptions options) {
  return run_on(store_, [o = std::move(options)](LocalStore& s) { return s.list(o); });
}

rt::Task<Result<bool>> LocalKnowledgeBackend::remove(std::string id) {
  return run_on(store_, [id = std::move(id)](LocalStore& s) { return s.remove(id); });
}

rt::Task<Result<bool>> LocalKnowledgeBackend::update(Document document) {
  return run_on(store_, [d = std::move(document)](LocalStore& s) mutable {
    return s.update(std::move(d));
  });
}

rt::Task<Result<uint64_t>> LocalKnowledgeBackend::clear(std::optional<std::string> ns) {
  return run_on(store_, [ns = std::move(ns)](LocalStore& s) { return s.clear(ns); });
}

rt::Task<Result<KnowledgeStats>> LocalKnowledgeBackend::stats() {
  return run_on(store_, [](LocalStore& s) { return s.stats(); });
}

}  // namespace bw::knowledge
