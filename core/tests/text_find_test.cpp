// The vectorised substring search against std::string_view::find: needles of every short
// length, matches at the very start and end, partial matches across vector boundaries.
#include <gtest/gtest.h>

#include <random>

#include "text/find.h"

namespace bw::text {
namespace {

TEST(TextFind, AgreesWithTheStandardSearch) {
  std::mt19937 rng(17);
  for (int round = 0; round < 3000; ++round) {
    std::string hay(rng() % 130, 'a');
    for (char& c : hay) c = "abc\n"[rng() % 4];
    std::string needle(1 + rng() % 6, 'a');
    for (char& c : needle) c = "abc"[rng() % 3];
    if (round % 7 == 0 && !hay.empty()) needle = hay.substr(rng() % hay.size(), needle.size());
    size_t from = hay.empty() ? 0 : rng() % (hay.size() + 2);
    ASSERT_EQ(text::find(hay, needle, from), std::string_view(hay).find(needle, from))
        << "hay [" << hay << "] needle [" << needle << "] from " << from;
  }
}

TEST(TextFind, EdgesOfTheText) {
  std::string hay = std::string(64, 'x') + "needle";
  EXPECT_EQ(text::find(hay, "needle"), 64u);
  EXPECT_EQ(text::find(hay, "needles"), std::string_view::npos);
  EXPECT_EQ(text::find("needle" + std::string(64, 'x'), "needle"), 0u);
  EXPECT_EQ(text::find(hay, "", 3), 3u);
  EXPECT_EQ(text::find(hay, "x", 100), std::string_view::npos);
}

}  // namespace
}  // namespace bw::text
