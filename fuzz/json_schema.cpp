// Schema validation with an arbitrary schema and value (two JSON texts split at the first
// NUL byte). The quick check and the full report must agree.
#include <cstdlib>
#include <string_view>

#include "json/json.h"
#include "tools/schema.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  size_t nul = text.find('\0');
  if (nul == std::string_view::npos) return 0;
  auto schema = bw::Json::parse(text.substr(0, nul));
  auto value = bw::Json::parse(text.substr(nul + 1));
  if (!schema || !value) return 0;
  std::vector<bw::tools::SchemaValidationError> errors;
  bw::tools::validate_value(*value, *schema, "", errors);
  if (bw::tools::is_valid(*value, *schema) != errors.empty()) std::abort();
  (void)bw::tools::join_errors(errors);
  return 0;
}
