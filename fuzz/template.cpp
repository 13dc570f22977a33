// Prompt templates from arbitrary text, rendered with arbitrary variables and defaults.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>

#include "prompts/template.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  bool strict = in.ConsumeBool();
  bw::StringMap vars;
  bw::PromptTemplate tpl(in.ConsumeRandomLengthString(512));
  // Up to four variables are drawn, and a repeated key overwrites the earlier value, so the map
  // may hold fewer.
  for (int n = in.ConsumeIntegralInRange(0, 4); n > 0; --n) {
    std::string key = in.ConsumeRandomLengthString(16);
    vars[key] = in.ConsumeRandomLengthString(64);
  }
  if (in.ConsumeBool()) {
    std::string key = in.ConsumeRandomLengthString(16);
    // The default is added to a moved-from template and assigned back, so the rendered template
    // carries it.
    tpl = std::move(tpl).with_default(key, in.ConsumeRandomLengthString(64));
  }
  if (strict) tpl = tpl.with_strict();
  (void)tpl.variables();
  auto checked = tpl.validate(vars);
  auto rendered = tpl.render(vars);
  // Strict rendering fails exactly when validation does.
  if (strict && checked.has_value() != rendered.has_value()) std::abort();
  // Without strict mode, rendering must succeed for any template, variables and default.
  if (!strict && !rendered) std::abort();
  return 0;
}
