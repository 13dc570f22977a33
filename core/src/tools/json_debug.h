// The debug form of JSON values used in schema messages:
//   Null, Bool(true), Number(1.5), String("a\"b"), Array [Number(1)], Object {"k": Null}
#pragma once

#include <string>

#include "json/json.h"

namespace bw::tools {

void debug_json_to(std::string& out, const Json& v);
std::string debug_json(const Json& v);

}  // namespace bw::tools
