/*
 * Builds modified copies of documents and the debug strings of the record types, quoting field
 * text as it stands.
 */
#include "knowledge/types.h"

#include <fmt/format.h>

#include "text/repr.h"
#include "text/utf8.h"

namespace bw::knowledge {

Document Document::with_metadata(std::string key, Json value) const {
  Document d = *this;
  d.metadata.insert_or_assign(std::move(key), std::move(value));
  return d;
}

std::string Document::repr() const {
  size_t cut = 0;
  // The cut is the byte offset after at most 30 steps of text::next_char; shorter content is shown
  // whole, still followed by "...".
  for (int n = 0; n < 30 && cut < content.size(); ++n) text::next_char(content, cut);
  std::string out = "Document(id='" + id + "', content='";
  out.append(content, 0, cut);
  out += "...', namespace=";
  out += text::debug_opt(namespace_);
  out += ')';
  return out;
}

// Example: 0.85f becomes "0.850".
std::string format_score(float score) { return fmt::format("{:.3f}", score); }

std::string SearchResult::repr() const {
  return "SearchResult(doc_id='" + document.id + "', score=" + format_score(score) + ")";
}

std::string KnowledgeStats::repr() const {
  return fmt::format("KnowledgeStats(documents={}, namespaces={})", document_count,
                     namespace_count);
}

}  // namespace bw::knowledge
