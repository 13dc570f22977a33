// The JSON reader on arbitrary text: a value it accepts must survive a write and a re-read.
#include <cstdlib>
#include <string_view>

#include "json/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = bw::Json::parse(text);
  if (!value) return 0;
  std::string once = value->dump();
  auto again = bw::Json::parse(once);
  if (!again || !(*again == *value)) std::abort();
  if (again->dump() != once) std::abort();
  return 0;
}
