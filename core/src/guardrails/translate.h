// Turns a guardrail pattern into an RE2 pattern with the same matches.
//
// Guardrail patterns are written in RE2 syntax, except that \d is any Unicode decimal digit,
// \s any Unicode white space (both also inside brackets) and \b a Unicode word boundary
// (unicode_sets.h). RE2 spells the first two as explicit classes, but it has neither a
// Unicode \b nor look-around. A boundary is therefore supported at the two ends of a pattern
// only, where it becomes consumed context:
//
//   \b A{m,n} ...           (?:(?-i:\A|NONWORD)(Aword)|(?-i:WORD)(Anonword))A{m-1,n-1} ...
//   ... Z{m,n} \b           ... Z{m-1,n-1}(?:(Zword)(?-i:NONWORD|\z)|(Znonword)(?-i:WORD))
//
// The first and last characters of a match are split off their atoms, because which side of
// the boundary they fall on decides what the neighbouring character must be. The split keeps
// the greedy order of the original quantifier, and the alternatives of each end exclude one
// another, so the leftmost-first match is the same one the boundary would give. The real
// match runs from the first character's group to the last character's group; the context
// characters around it are not part of it.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace bw::guardrails {

struct Translation {
  std::string re2;
  // Capture groups 1..lead_groups hold the first character of a match (at most one of them
  // takes part); the last trail_groups groups hold its last character. Both are 0 when the
  // pattern has no boundary at that end.
  int lead_groups = 0;
  int trail_groups = 0;
};

// Boundaries elsewhere, a leading boundary without a trailing one, an end atom that is not a
// character set with a greedy quantifier of at least one, a top-level alternation next to a
// boundary and escapes outside the dialect are errors naming the problem. A pattern bounded
// at both ends must match at least two characters (one atom then needs a minimum of two):
// the matcher relies on that when it resumes a search one character before the end of the
// previous match.
std::expected<Translation, std::string> translate(std::string_view pattern);

}  // namespace bw::guardrails
