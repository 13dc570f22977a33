// Window and tail cuts on random multi-byte texts: every position is a character boundary,
// windows advance, and chunk texts are the (trimmed) text between their positions.
#include <gtest/gtest.h>

#include <random>

#include "chunking/chunk.h"
#include "text/unicode.h"

namespace bw::chunking {
namespace {

bool boundary(std::string_view s, size_t i) {
  return i == s.size() || (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80);
}

std::string random_text(std::mt19937& rng) {
  const char* atoms[] = {"a", "é", "€", "𝄞", " ", "\n", ". ", ", ", "\n\n"};
  std::string s;
  for (int i = rng() % 80; i > 0; --i) s += atoms[rng() % 9];
  return s;
}

TEST(ChunkingCuts, FixedWindowsLandOnCharacterBoundariesAndAdvance) {
  std::mt19937 rng(5);
  for (int round = 0; round < 500; ++round) {
    std::string text = random_text(rng);
    size_t size = 1 + rng() % 9;
    size_t overlap = rng() % 10;
    auto chunks = chunk_fixed(text, size, overlap);
    ASSERT_TRUE(chunks);
    size_t prev_start = 0;
    for (const Chunk& c : *chunks) {
      ASSERT_TRUE(boundary(text, c.start_char) && boundary(text, c.end_char)) << text;
      ASSERT_EQ(c.text, text.substr(c.start_char, c.end_char - c.start_char));
      ASSERT_TRUE(c.index == 0 || c.start_char > prev_start);
      ASSERT_LT(c.start_char, c.end_char);
      prev_start = c.start_char;
    }
  }
}

TEST(ChunkingCuts, RecursiveTailsLandOnCharacterBoundaries) {
  std::mt19937 rng(9);
  for (int round = 0; round < 500; ++round) {
    std::string text = random_text(rng);
    size_t size = 1 + rng() % 12;
    size_t overlap = rng() % 6;
    auto chunks = chunk_recursive(text, size, overlap);
    ASSERT_TRUE(chunks);
    for (const Chunk& c : *chunks) {
      ASSERT_TRUE(boundary(text, c.start_char) && boundary(text, c.end_char)) << text;
      std::string_view window(text.data() + c.start_char, c.end_char - c.start_char);
      if (c.end_char - c.start_char > 0 && text.size() > size) {
        ASSERT_EQ(c.text, text::trim(window));
      }
    }
  }
}

TEST(ChunkingCuts, ZeroSizeWindowsAreRefusedWhereTheyWouldNotAdvance) {
  EXPECT_FALSE(chunk_fixed("abc", 0, 0));
  EXPECT_FALSE(chunk("abc", 0, 0, Strategy::kRecursive));  // no separator: fixed windows
  auto spaced = chunk("a b", 0, 0, Strategy::kRecursive);
  ASSERT_TRUE(spaced);
  EXPECT_EQ(spaced->size(), 2u);
}

}  // namespace
}  // namespace bw::chunking
