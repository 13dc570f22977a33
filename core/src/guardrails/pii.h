// Personal data in text: social security numbers, phone numbers, e-mail addresses, card
// numbers and IPv4 addresses, found by the patterns of PII_PATTERNS.
//
// All functions are pure and thread-safe. The table is compiled once, on first use.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "guardrails/pattern.h"
#include "guardrails/result.h"

namespace bw::guardrails {

// In table order, which is the order of detection, listing and redaction.
enum class PiiKind { kSsn, kPhone, kEmail, kCreditCard, kIpAddress };

struct PiiPattern {
  PiiKind kind;
  std::string_view type_name;  // as find_pii reports it
  std::string_view label;      // as messages name it
  std::string_view source;     // the pattern (translate.h dialect)
  Pattern regex;
};

// The compiled table, built on first use and shared read-only afterwards.
std::span<const PiiPattern> PII_PATTERNS();

std::string_view type_name(PiiKind kind);

struct PiiMatch {
  PiiKind kind;
  std::string text;

  bool operator==(const PiiMatch&) const = default;
};

// The first pattern, in table order, that matches anywhere in the text; nullptr if none.
const PiiPattern* first_pii(std::string_view text);

// Fails with "PII detected: " and the label of the first pattern, in table order, that
// matches anywhere in the text.
GuardrailResult detect_pii(std::string_view text);

// Every non-overlapping match of each pattern, grouped by pattern in table order.
std::vector<PiiMatch> find_pii(std::string_view text);

// Each pattern in turn replaces its matches in the previous pattern's output by [REDACTED].
std::string redact_pii(std::string_view text);

}  // namespace bw::guardrails
