// The knowledge-client interface: a document store with keyword search.
//
// Every operation completes asynchronously with a value or a WickError, so that a remote
// store can implement it as well as the in-memory one (local.h).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "error/wick_error.h"
#include "knowledge/types.h"
#include "runtime/runtime.h"

namespace bw::knowledge {

template <class T>
using Result = std::expected<T, WickError>;

class KnowledgeClient {
 public:
  virtual ~KnowledgeClient() = default;

  // The ids of the uploaded documents, in input order.
  virtual rt::Task<Result<std::vector<std::string>>> upload(std::vector<Document> documents) = 0;
  virtual rt::Task<Result<std::vector<SearchResult>>> search(std::string query,
                                                             SearchOptions options) = 0;
  virtual rt::Task<Result<std::optional<Document>>> get(std::string id) = 0;
  virtual rt::Task<Result<std::vector<Document>>> list(ListOptions options) = 0;
  // True when a document was removed.
  virtual rt::Task<Result<bool>> remove(std::string id) = 0;
  // True when the id existed (and the document was replaced).
  virtual rt::Task<Result<bool>> update(Document document) = 0;
  // The number of documents removed: those of `ns`, or all of them.
  virtual rt::Task<Result<uint64_t>> clear(std::optional<std::string> ns) = 0;
  virtual rt::Task<Result<KnowledgeStats>> stats() = 0;
};

}  // namespace bw::knowledge
