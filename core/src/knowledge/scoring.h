// Keyword scoring and highlight extraction for the local knowledge backend.
//
// A document's words (its content lowered and split at White_Space) do not depend on the
// query, so the store prepares them once per upload; scoring a query against them gives the
// same result as lowering and splitting the content on every search.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace bw::knowledge {

// The lowered words of a content, joined by '\n'. A newline is White_Space, so no query term
// contains one and a term found in `joined` always lies inside a single word.
struct ContentWords {
  std::string joined;
  size_t count = 0;

  static ContentWords of(std::string_view content);
};

struct QueryTerms {
  std::vector<std::string> distinct;  // for scoring, in first-seen order
  std::vector<std::string> all;       // for highlights: repeated terms count again

  static QueryTerms of(std::string_view query);
};

// 0.7 × E ÷ Q + 0.3 × P ÷ max(W, 1) in 32-bit arithmetic, each operation rounded: Q distinct
// terms, E of them equal to some word, P words containing a term summed over the terms, W
// words. 0 when there are no terms or no term occurs at all.
float keyword_score(const ContentWords& words, const std::vector<std::string>& distinct_terms);

// The (at most three) sentence pieces of `content` that contain the most terms, trimmed; the
// pieces are split at '.', '!' and '?'; ties keep text order.
std::vector<std::string> highlights(std::string_view content,
                                    const std::vector<std::string>& terms);

}  // namespace bw::knowledge
