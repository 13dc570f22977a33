// All guardrails in one pass: personal data first, then prompt injection.
#pragma once

#include <string_view>

#include "guardrails/result.h"

namespace bw::guardrails {

// The first failing check's result, or a pass named "all".
GuardrailResult check_all(std::string_view text);

}  // namespace bw::guardrails
