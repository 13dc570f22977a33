// Knowledge-base records: plain values that the stores copy in and out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/json.h"

namespace bw::knowledge {

struct Document {
  std::optional<uint64_t> created_at;  // Unix seconds; empty until first uploaded
  std::optional<uint64_t> updated_at;  // Unix seconds of the last upload or update
  std::string id;
  std::string content;
  std::optional<std::string> namespace_;
  JsonObject metadata;

  static Document make(std::string id, std::string content,
                       std::optional<std::string> ns = std::nullopt) {
    return {std::nullopt, std::nullopt, std::move(id), std::move(content), std::move(ns), {}};
  }
  // A copy with `key` set to `value` (replacing an existing entry).
  Document with_metadata(std::string key, Json value) const;

  // "Document(id='1', content='...', namespace=None)": the content is shown by its first 30
  // characters, always followed by "...".
  std::string repr() const;
};

struct SearchOptions {
  std::optional<uint64_t> limit;
  std::optional<std::string> namespace_;
  std::optional<float> min_score;
  JsonObject filters;  // every entry must be present in a document's metadata, equal
  bool include_highlights = false;
};

struct ListOptions {
  std::optional<uint64_t> limit;
  std::optional<uint64_t> offset;
  std::optional<std::string> namespace_;
};

struct SearchResult {
  Document document;
  float score = 0;
  std::vector<std::string> highlights;

  // "SearchResult(doc_id='a', score=0.850)"
  std::string repr() const;
};

struct KnowledgeStats {
  std::vector<std::string> namespaces;  // ascending byte order
  uint64_t document_count = 0;
  uint64_t namespace_count = 0;

  // "KnowledgeStats(documents=2, namespaces=1)"
  std::string repr() const;
};

// A score with exactly three decimals, as the result reprs show it.
std::string format_score(float score);

}  // namespace bw::knowledge
