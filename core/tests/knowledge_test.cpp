// Keyword scoring against a direct transcription of the rule (lower and split the content on
// every call), on random texts mixing case, Unicode and repeated words; plus the knowledge
// client face of the local store.
#include <gtest/gtest.h>

#include <bit>
#include <random>
#include <set>

#include "knowledge/local.h"
#include "knowledge/scoring.h"
#include "text/unicode.h"

namespace bw::knowledge {
namespace {

// Scores the slow way on every call: lower both texts, split on white space and dedupe the query
// terms in a set. For each term it counts the words that contain it (p) and notes whether some
// word equals it (e). The score is 0.7 times e over the term count plus 0.3 times p over the word
// count, with each part rounded to float before the sum.
float reference_score(std::string_view content, std::string_view query) {
  std::string lq = text::to_lower(query);
  std::string lc = text::to_lower(content);
  auto words = text::split_white_space(lc);
  std::set<std::string_view> terms;
  for (auto t : text::split_white_space(lq)) terms.insert(t);
  // An empty or all-space query scores 0, and so does a query whose terms occur nowhere, before
  // any division.
  if (terms.empty()) return 0;
  size_t p = 0, e = 0;
  for (auto t : terms) {
    bool exact = false;
    for (auto w : words) {
      if (w.find(t) != std::string_view::npos) ++p;
      if (w == t) exact = true;
    }
    e += exact;
  }
  if (p == 0) return 0;
  float es = static_cast<float>(e) / static_cast<float>(terms.size());
  float ps = static_cast<float>(p) / static_cast<float>(std::max<size_t>(words.size(), 1));
  float a = 0.7f * es;
  float b = 0.3f * ps;
  return a + b;
}

TEST(KnowledgeScoring, PreparedWordsScoreLikeTheDirectRule) {
  const char* vocab[] = {"ab", "abab", "Ab", "b", "ΣΑΣ", "σας", "naïve", "NAÏVE", "x", "ba"};
  const char* spaces[] = {" ", "  ", "\t", "\n", "\u00a0", "\u3000"};
  // A fixed seed makes the 300 rounds repeat. Content gets 0 to 11 words and the query 0 to 3, so
  // empty inputs and repeated words both occur.
  std::mt19937 rng(3);
  for (int round = 0; round < 300; ++round) {
    std::string content, query;
    for (int i = rng() % 12; i > 0; --i) {
      content += vocab[rng() % 10];
      content += spaces[rng() % 6];
    }
    for (int i = rng() % 4; i > 0; --i) {
      query += vocab[rng() % 10];
      query += ' ';
    }
    float got = keyword_score(ContentWords::of(content), QueryTerms::of(query).distinct);
    float want = reference_score(content, query);
    // Compared as bit patterns, so even a last-place rounding difference fails.
    EXPECT_EQ(std::bit_cast<uint32_t>(got), std::bit_cast<uint32_t>(want))
        << "content [" << content << "] query [" << query << "]";
  }
}

TEST(KnowledgeScoring, WorkedExamples) {
  auto score = [](const char* content, const char* query) {
    return static_cast<double>(
        keyword_score(ContentWords::of(content), QueryTerms::of(query).distinct));
  };
  // Two terms and four words, each term equal to one word: 0.7 times 2/2 plus 0.3 times 2/4 gives
  // 0.85 in float.
  EXPECT_EQ(score("Rapid systems programming language", "programming language"),
            0.8500000238418579);
  // "pro" is inside two of the three words but equals none: 0.3 times 2/3 gives 0.2 in float.
  EXPECT_EQ(score("programming in prolog", "pro"), 0.20000001788139343);
}

TEST(KnowledgeClientFace, OperationsCompleteThroughTheInterface) {
  asio::io_context io;
  LocalKnowledgeBackend backend;
  KnowledgeClient& client = backend;
  std::vector<std::string> ids;
  std::vector<SearchResult> results;
  uint64_t cleared = 0;
  // Built outside the coroutine: g++ 12 rejects braced lists inside one.
  std::vector<Document> docs;
  docs.push_back(Document::make("a", "alpha beta"));
  // Calls go through the KnowledgeClient reference. The detached coroutine runs only inside
  // io.run, so the results are read after it returns.
  asio::co_spawn(
      io,
      [&]() -> rt::Task<void> {
        ids = (co_await client.upload(std::move(docs))).value();
        results = (co_await client.search("beta", SearchOptions{})).value();
        cleared = (co_await client.clear(std::nullopt)).value();
      },
      asio::detached);
  io.run();
  EXPECT_EQ(ids, std::vector<std::string>{"a"});
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].document.id, "a");
  EXPECT_EQ(cleared, 1u);
}

}  // namespace
}  // namespace bw::knowledge
