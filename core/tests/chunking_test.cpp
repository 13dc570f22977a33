// Window and tail cuts on random multi-byte texts: every position is a character boundary,
// windows advance, and chunk texts are the (trimmed) text between their positions.
#include <gtest/gtest.h>

#include <random>

#include "chunking/chunk.h"
#include "chunking/separators.h"
#include "text/unicode.h"
#include "text/utf8.h"

namespace bw::chunking {
namespace {

// A position counts as a character boundary when it is the end of the text or its byte is not a
// UTF-8 continuation byte (top two bits 10). In "é", two bytes long, index 1 is therefore not a
// boundary, while 0 and 2 are.
bool boundary(std::string_view s, size_t i) {
  return i == s.size() || (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80);
}

// Mixes one-, two-, three- and four-byte characters with every separator, so size-based cuts often
// fall inside a character. rng() % max_atoms can be 0, which gives an empty text.
std::string random_text(std::mt19937& rng, int max_atoms = 80) {
  const char* atoms[] = {"a", "é", "€", "𝄞", " ", "\n", ". ", ", ", "\n\n"};
  std::string s;
  // The 9 must stay equal to the number of atoms in the array above.
  for (int i = static_cast<int>(rng() % max_atoms); i > 0; --i) s += atoms[rng() % 9];
  return s;
}

// Texts long enough to span several scan blocks, with words between the separators.
std::string random_prose(std::mt19937& rng) {
  // The no-break space and the bare "." and "," are not separators, so pieces vary in length and
  // separators sit beside look-alikes.
  const char* atoms[] = {"word", "wörd", " ", "\n", ". ", ", ", "\n\n", "\u00a0", ".", ","};
  std::string s;
  for (int i = static_cast<int>(rng() % 160); i > 0; --i) s += atoms[rng() % 10];
  return s;
}

TEST(ChunkingCuts, FixedWindowsLandOnCharacterBoundariesAndAdvance) {
  std::mt19937 rng(5);
  for (int round = 0; round < 500; ++round) {
    std::string text = random_text(rng);
    // size runs 1..9 and overlap 0..9, so overlap can equal or exceed size and windows must still
    // move forward.
    size_t size = 1 + rng() % 9;
    size_t overlap = rng() % 10;
    auto chunks = chunk_fixed(text, size, overlap);
    ASSERT_TRUE(chunks);
    size_t prev_start = 0;
    for (const Chunk& c : *chunks) {
      ASSERT_TRUE(boundary(text, c.start_char) && boundary(text, c.end_char)) << text;
      ASSERT_EQ(c.text, text.substr(c.start_char, c.end_char - c.start_char));
      // After the first chunk every start must be strictly greater, even when overlap is at least
      // size.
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
      // Skipped for empty spans and for texts no longer than size, which come back whole and
      // untrimmed, as reference_recursive shows.
      if (c.end_char - c.start_char > 0 && text.size() > size) {
        ASSERT_EQ(c.text, text::trim(window));
      }
    }
  }
}

TEST(ChunkingCuts, ZeroSizeWindowsAreRefusedWhereTheyWouldNotAdvance) {
  EXPECT_FALSE(chunk_fixed("abc", 0, 0));
  EXPECT_FALSE(chunk("abc", 0, 0, Strategy::kRecursive));  // no separator: fixed windows
  // Size 0 with a space still works here. Tracing reference_recursive: piece "a " does not fit,
  // the empty buffer emits nothing, and the buffer becomes "a ". Piece "b" then emits "a" over
  // 0..2, and the final emit gives "b" over 2..3.
  auto spaced = chunk("a b", 0, 0, Strategy::kRecursive);
  ASSERT_TRUE(spaced);
  EXPECT_EQ(spaced->size(), 2u);
}

TEST(ChunkingSeparatorScan, FindsWhatAPlainSearchFinds) {
  std::mt19937 rng(13);
  for (std::string_view sep : {"\n\n", "\n", ". ", ", ", " ", "\x80"}) {
    for (int round = 0; round < 300; ++round) {
      // Odd rounds use random_text with up to 199 atoms, even rounds use prose.
      std::string text = round % 2 ? random_text(rng, 200) : random_prose(rng);
      SeparatorScan scan(text, sep);
      // Both the split walk (past each separator) and irregular steps, some of them back
      // inside an already scanned block.
      size_t from = 0;
      while (true) {
        size_t want = text.find(sep, from);
        ASSERT_EQ(scan.next(from), want) << sep.size() << " at " << from << " in " << text;
        if (want == std::string_view::npos) break;
        // When round % 3 is 0, from moves 1 to 5 bytes past its previous value rather than past
        // the match. It can therefore stay before a separator already found, so next() is asked
        // again inside a block it has already scanned.
        from = round % 3 ? want + sep.size() : from + 1 + rng() % 5;
      }
    }
  }
}

// The straightforward walk the recursive strategy must agree with, chunk for chunk.
std::vector<Chunk> reference_recursive(std::string_view text, size_t size, size_t overlap) {
  // A text that fits is one chunk, index 0, spanning the whole text, and is not trimmed.
  if (text.size() <= size) return {{std::string(text), 0, 0, text.size()}};
  std::string_view sep;
  // Only the first separator in this priority order that occurs anywhere in the text is used to
  // split.
  for (std::string_view s : {"\n\n", "\n", ". ", ", ", " "}) {
    if (text.find(s) != std::string_view::npos) {
      sep = s;
      break;
    }
  }
  if (sep.empty()) return *chunk_fixed(text, size, overlap);
  std::vector<Chunk> out;
  std::string buffer;
  size_t start = 0;
  // Positions cover the untrimmed buffer, start..start+buffer.size(), while the text is trimmed. A
  // buffer that is all white space emits nothing and takes no index.
  auto emit = [&] {
    std::string_view t = text::trim(buffer);
    if (!t.empty()) out.push_back({std::string(t), out.size(), start, start + buffer.size()});
  };
  for (size_t at = 0;;) {
    size_t found = text.find(sep, at);
    // Each piece keeps its trailing separator, and the last piece runs to the end of the text.
    size_t end = found == std::string_view::npos ? text.size() : found + sep.size();
    std::string_view piece = text.substr(at, end - at);
    // A piece longer than size on its own still becomes a single chunk, since it only starts a new
    // buffer.
    if (buffer.size() + piece.size() <= size) {
      buffer += piece;
    } else {
      emit();
      if (overlap > 0 && !buffer.empty()) {
        size_t tail = std::min(overlap, buffer.size());
        // The carried tail is floored to a character boundary, so it can be longer than overlap.
        // Example: buffer "ab. " at start 0 with overlap 2 gives cut 2, and the new buffer is
        // text[2, at) followed by piece.
        size_t cut = text::floor_boundary(text, start + buffer.size() - tail);
        buffer = std::string(text.substr(cut, at - cut)) + std::string(piece);
        start = cut;
      } else {
        buffer = piece;
        start = at;
      }
    }
    if (found == std::string_view::npos) break;
    at = end;
  }
  emit();
  return out;
}

TEST(ChunkingSeparatorScan, RecursiveChunksMatchThePlainWalk) {
  std::mt19937 rng(17);
  for (int round = 0; round < 600; ++round) {
    std::string text = round % 2 ? random_text(rng, 200) : random_prose(rng);
    size_t size = 1 + rng() % 120;
    size_t overlap = rng() % 40;
    auto chunks = chunk_recursive(text, size, overlap);
    ASSERT_TRUE(chunks);
    ASSERT_EQ(*chunks, reference_recursive(text, size, overlap))
        << "size " << size << " overlap " << overlap << " text " << text;
  }
}

}  // namespace
}  // namespace bw::chunking
