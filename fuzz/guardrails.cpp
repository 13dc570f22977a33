// The built-in guardrail matchers on arbitrary text, and user patterns (the first line of the
// input) compiled and run over the rest: matches are ordered, disjoint, inside the text and on
// character boundaries.
#include <cstdlib>
#include <string_view>

#include "guardrails/check_all.h"
#include "guardrails/injection.h"
#include "guardrails/pattern.h"
#include "guardrails/pii.h"
#include "text/utf8.h"

using namespace bw::guardrails;

namespace {

bool on_boundary(std::string_view text, size_t pos) {
  return pos == text.size() || (static_cast<unsigned char>(text[pos]) & 0xC0) != 0x80;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  if (bw::text::find_utf8_fault(input)) return 0;  // the callers pass decoded text
  size_t nl = input.find('\n');
  std::string_view source = input.substr(0, nl == std::string_view::npos ? input.size() : nl);
  std::string_view text = nl == std::string_view::npos ? "" : input.substr(nl + 1);

  (void)check_all(input);
  (void)detect_injection(input);
  (void)redact_pii(input);
  size_t last = 0;
  for (const PiiMatch& m : find_pii(input)) {
    if (m.text.empty() || input.find(m.text) == std::string_view::npos) std::abort();
  }
  if (auto pattern = Pattern::compile(source)) {
    pattern->for_each(text, [&](Span s) {
      if (s.begin < last || s.begin > s.end || s.end > text.size()) std::abort();
      if (!on_boundary(text, s.begin) || !on_boundary(text, s.end)) std::abort();
      last = s.end;
    });
    (void)pattern->replace_all(text, "[X]");
  }
  return 0;
}
