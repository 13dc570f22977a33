// The outcome of a guardrail check.
#pragma once

#include <string>
#include <string_view>

namespace bw::guardrails {

struct GuardrailResult {
  std::string value;           // the text that was checked, unchanged
  std::string message;         // why the check failed; empty when it passed
  std::string guardrail_name;  // "detect_pii", "detect_injection" or "all"
  bool passed = true;

  static GuardrailResult pass(std::string_view name, std::string_view text) {
    return {std::string(text), {}, std::string(name), true};
  }
  static GuardrailResult fail(std::string_view name, std::string message, std::string_view text) {
    return {std::string(text), std::move(message), std::string(name), false};
  }
};

}  // namespace bw::guardrails
