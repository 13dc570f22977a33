/*
 * Runs the PII check, then the injection check, returning the first failure; a full pass is the
 * injection pass renamed all.
 */
#include "guardrails/check_all.h"

#include "guardrails/injection.h"
#include "guardrails/pii.h"

namespace bw::guardrails {

GuardrailResult check_all(std::string_view text) {
  GuardrailResult result = detect_pii(text);
  if (!result.passed) return result;
  result = detect_injection(text);
  if (!result.passed) return result;
  result.guardrail_name = "all";
  return result;
}

}  // namespace bw::guardrails
