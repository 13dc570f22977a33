// The in-memory knowledge backend, for development and tests.
//
// `LocalStore` holds the documents behind one reader-writer lock: search, get, list and stats
// share it, upload, update, remove and clear take it exclusively, each operation once and for
// its own map access only. All methods may be called from any thread. Search scans every
// document; there is no index beyond each document's prepared words (scoring.h).
#pragma once

#include <memory>
#include <shared_mutex>
#include <string_view>
#include <unordered_map>

#include "knowledge/client.h"
#include "knowledge/scoring.h"

namespace bw::knowledge {

class LocalStore {
 public:
  LocalStore() = default;
  // Inserts the documents keyed by id (a later one replaces an earlier one with the same id),
  // keeping their timestamps as they are.
  explicit LocalStore(std::vector<Document> documents);

  // Sets created_at (when empty) and updated_at to now; replaces documents with the same id.
  std::vector<std::string> upload(std::vector<Document> documents);
  // Results by score, highest first (equal scores in scan order), cut at options.limit.
  std::vector<SearchResult> search(std::string_view query, const SearchOptions& options) const;
  std::optional<Document> get(std::string_view id) const;
  // Documents by id in byte order, after offset, at most limit.
  std::vector<Document> list(const ListOptions& options) const;
  bool remove(std::string_view id);
  // Replaces a stored document, with updated_at set to now and created_at as given.
  bool update(Document document);
  uint64_t clear(const std::optional<std::string>& ns);
  KnowledgeStats stats() const;

 private:
  struct Entry {
    Document doc;
    ContentWords words;
  };
  static Entry prepare(Document doc);

  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  mutable std::shared_mutex mutex_;
  std::unordered_map<std::string, Entry, Hash, std::equal_to<>>
      entries_;  // guarded by mutex_
};

// The knowledge-client face of a LocalStore. Copies share the store, and so do the tasks it
// starts: the backend object need not outlive them.
class LocalKnowledgeBackend final : public KnowledgeClient {
 public:
  LocalKnowledgeBackend() : store_(std::make_shared<LocalStore>()) {}
  static LocalKnowledgeBackend with_documents(std::vector<Document> documents) {
    return LocalKnowledgeBackend(std::make_shared<LocalStore>(std::move(documents)));
  }

  // The synchronous operations behind the interface.
  LocalStore& store() const { return *store_; }

  rt::Task<Result<std::vector<std::string>>> upload(std::vector<Document> documents) override;
  rt::Task<Result<std::vector<SearchResult>>> search(std::string query,
                                                     SearchOptions options) override;
  rt::Task<Result<std::optional<Document>>> get(std::string id) override;
  rt::Task<Result<std::vector<Document>>> list(ListOptions options) override;
  rt::Task<Result<bool>> remove(std::string id) override;
  rt::Task<Result<bool>> update(Document document) override;
  rt::Task<Result<uint64_t>> clear(std::optional<std::string> ns) override;
  rt::Task<Result<KnowledgeStats>> stats() override;

 private:
  explicit LocalKnowledgeBackend(std::shared_ptr<LocalStore> store) : store_(std::move(store)) {}
  std::shared_ptr<LocalStore> store_;
};

}  // namespace bw::knowledge
