/*
 * Lowers and splits text into words, joining a document's words with '\n' so that one substring
 * search over the joined string finds every word containing a term. count_term walks those hits
 * word by word, keyword_score combines the counts of the distinct query terms, and highlights
 * splits the raw content at sentence marks and ranks the pieces by how many terms they contain.
 */
#include "knowledge/scoring.h"

#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "text/find.h"
#include "text/unicode.h"

namespace bw::knowledge {
namespace {

struct TermCount {
  size_t words = 0;  // words that contain the term
  bool exact = false;
};

// After a hit the search jumps past the end of that word, so a word counts once however often the
// term occurs in it. Example: in "banana\nband" the term "an" hits at 1 (word ends at 6) and at 8
// (word ends at 11), giving 2 words and no exact match.
TermCount count_term(std::string_view joined, std::string_view term) {
  TermCount c;
  const char* base = joined.data();
  size_t pos = 0;
  while (pos < joined.size()) {
    size_t at = text::find(joined, term, pos);
    if (at == std::string_view::npos) break;
    const void* nl = std::memchr(base + at, '\n', joined.size() - at);
    size_t end = nl ? static_cast<size_t>(static_cast<const char*>(nl) - base) : joined.size();
    ++c.words;
    // The first occurrence in a word equal to the term is the whole word.
    if (end - at == term.size() && (at == 0 || base[at - 1] == '\n')) c.exact = true;
    pos = end + 1;
  }
  return c;
}

bool contains(std::string_view hay, std::string_view needle) {
  return text::find(hay, needle) != std::string_view::npos;
}

}  // namespace

ContentWords ContentWords::of(std::string_view content) {
  ContentWords w;
  std::string lowered = text::to_lower(content);
  auto words = text::split_white_space(lowered);
  w.count = words.size();
  // The separators add one byte for each word after the first.
  size_t total = words.empty() ? 0 : words.size() - 1;
  for (auto word : words) total += word.size();
  w.joined.reserve(total);
  for (size_t i = 0; i < words.size(); ++i) {
    if (i) w.joined += '\n';
    w.joined += words[i];
  }
  return w;
}

QueryTerms QueryTerms::of(std::string_view query) {
  QueryTerms q;
  std::string lowered = text::to_lower(query);
  std::unordered_set<std::string_view> seen;
  for (auto term : text::split_white_space(lowered)) {
    q.all.emplace_back(term);
    // The set holds views into lowered, which outlives the loop; distinct keeps each term at its
    // first appearance.
    if (seen.insert(term).second) q.distinct.emplace_back(term);
  }
  return q;
}

float keyword_score(const ContentWords& words, const std::vector<std::string>& distinct_terms) {
  if (distinct_terms.empty()) return 0;
  size_t partial = 0;
  size_t exact = 0;
  for (const auto& term : distinct_terms) {
    TermCount c = count_term(words.joined, term);
    partial += c.words;
    exact += c.exact ? 1 : 0;
  }
  // No partial hit also means no exact one, so this is the "no term occurs" case.
  if (partial == 0) return 0;
  // Example: query "red car" against "red\ncars\nand\nred" (4 words): red is in 2 words and exact,
  // car in 1 and not exact, so 0.7 × 1/2 + 0.3 × 3/4 = 0.575. The partial share can exceed 1 when
  // several terms hit the same word.
  float exact_share = static_cast<float>(exact) / static_cast<float>(distinct_terms.size());
  float partial_share =
      static_cast<float>(partial) / static_cast<float>(std::max<size_t>(words.count, 1));
  float a = 0.7f * exact_share;
  float b = 0.3f * partial_share;
  return a + b;
}

std::vector<std::string> highlights(std::string_view content,
                                    const std::vector<std::string>& terms) {
  if (terms.empty()) return {};
  struct Piece {
    size_t count;
    std::string_view text;
  };
  std::vector<Piece> kept;
  std::string lowered;
  size_t start = 0;
  // Using <= yields one last piece after the final mark, or for empty content; start becomes size
  // + 1 after the piece that reaches the end.
  while (start <= content.size()) {
    size_t end = content.find_first_of(".!?", start);
    if (end == std::string_view::npos) end = content.size();
    std::string_view piece = content.substr(start, end - start);
    // Only the lowered buffer, reused for each piece, is matched; the kept text is the original
    // piece, trimmed, and a term repeated in the list counts again.
    text::to_lower_into(piece, lowered);
    size_t count = 0;
    for (const auto& term : terms) count += contains(lowered, term) ? 1 : 0;
    if (count > 0) kept.push_back({count, text::trim(piece)});
    start = end + 1;
  }
  std::stable_sort(kept.begin(), kept.end(),
                   [](const Piece& a, const Piece& b) { return a.count > b.count; });
  std::vector<std::string> out;
  for (size_t i = 0; i < kept.size() && i < 3; ++i) out.emplace_back(kept[i].text);
  return out;
}

}  // namespace bw::knowledge
