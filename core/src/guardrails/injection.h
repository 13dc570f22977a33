// Common prompt-injection phrases, found by the patterns of INJECTION_PATTERNS.
//
// The patterns have no word boundaries, so they also match inside longer words. All
// functions are pure and thread-safe; the table is compiled once, on first use.
#pragma once

#include <span>
#include <string_view>

#include "guardrails/pattern.h"
#include "guardrails/result.h"

namespace bw::guardrails {

struct InjectionPattern {
  std::string_view source;  // the pattern (translate.h dialect)
  std::string_view label;
  Pattern regex;
};

// The compiled table, built on first use and shared read-only afterwards.
std::span<const InjectionPattern> INJECTION_PATTERNS();

// The first pattern, in table order, that matches anywhere in the text; nullptr if none.
const InjectionPattern* first_injection(std::string_view text);

// Fails with "Potential injection detected: " and the label of the first pattern, in table
// order, that matches anywhere in the text.
GuardrailResult detect_injection(std::string_view text);

}  // namespace bw::guardrails
