/*
 * Holds a fixed table of personal-data patterns (SSN, phone, email, card, IP) compiled once on
 * first use, and offers a first-hit check, a listing of every match and redaction, each walking
 * the table in order.
 */
#include "guardrails/pii.h"

#include <array>
#include <stdexcept>

namespace bw::guardrails {
namespace {

struct Entry {
  PiiKind kind;
  std::string_view type_name;
  std::string_view label;
  std::string_view source;
};

// Order must follow PiiKind, since type_name indexes this array by kind; it also decides which
// label detect_pii reports.
constexpr std::array<Entry, 5> kEntries{{
    {PiiKind::kSsn, "ssn", "SSN", R"(\b\d{3}-\d{2}-\d{4}\b)"},
    {PiiKind::kPhone, "phone", "phone number", R"(\b\d{3}[-.]?\d{3}[-.]?\d{4}\b)"},
    {PiiKind::kEmail, "email", "email address",
     R"((?i)\b[A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Z|a-z]{2,}\b)"},
    {PiiKind::kCreditCard, "credit_card", "credit card",
     R"(\b\d{4}[-\s]?\d{4}[-\s]?\d{4}[-\s]?\d{4}\b)"},
    {PiiKind::kIpAddress, "ip_address", "IP address",
     R"(\b\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3}\b)"},
}};

constexpr std::string_view kRedacted = "[REDACTED]";

std::vector<PiiPattern> build() {
  std::vector<PiiPattern> out;
  out.reserve(kEntries.size());
  for (const Entry& e : kEntries) {
    auto regex = Pattern::compile(e.source);
    // Fixed patterns: a failure is a defect of this file, caught by its tests.
    if (!regex) throw std::logic_error("PII pattern '" + std::string(e.type_name) + "': " + regex.error());
    out.push_back({e.kind, e.type_name, e.label, e.source, std::move(*regex)});
  }
  return out;
}

}  // namespace

std::span<const PiiPattern> PII_PATTERNS() {
  // Leaked on purpose: checks on other threads may still run during static destruction.
  static const std::vector<PiiPattern>* table = new std::vector<PiiPattern>(build());
  return *table;
}

// Reads the constexpr array, so it never triggers compilation of the patterns.
std::string_view type_name(PiiKind kind) { return kEntries[static_cast<size_t>(kind)].type_name; }

const PiiPattern* first_pii(std::string_view text) {
  for (const PiiPattern& p : PII_PATTERNS()) {
    if (p.regex.search(text)) return &p;
  }
  return nullptr;
}

GuardrailResult detect_pii(std::string_view text) {
  if (const PiiPattern* p = first_pii(text)) {
    return GuardrailResult::fail("detect_pii", "PII detected: " + std::string(p->label), text);
  }
  return GuardrailResult::pass("detect_pii", text);
}

std::vector<PiiMatch> find_pii(std::string_view text) {
  std::vector<PiiMatch> out;
  // Matches are grouped by pattern in table order, then by position, not sorted across the whole
  // text.
  for (const PiiPattern& p : PII_PATTERNS()) {
    p.regex.for_each(text, [&](Span m) {
      out.push_back({p.kind, std::string(text.substr(m.begin, m.end - m.begin))});
    });
  }
  return out;
}

std::string redact_pii(std::string_view text) {
  std::string current(text);
  for (const PiiPattern& p : PII_PATTERNS()) current = p.regex.replace_all(current, kRedacted);
  return current;
}

}  // namespace bw::guardrails
