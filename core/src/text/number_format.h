// Float-to-text forms used across the module. All of them start from the shortest decimal
// digits that read back to the same value; they differ in where they switch to exponent
// notation and whether a whole number keeps a ".0":
//   json:    1.0, 0.5, 1e16, 1.5e-7 (switches outside 1e-5 <= |x| < 1e16)
//   display: 1, 0.5, 10000000000000000, 0.00000015 (never an exponent, no forced ".0")
//   debug:   1.0, 0.5, 1e16, 1.5e-7 (switches outside 1e-4 <= |x| < 1e16)
#pragma once

#include <string>

namespace bw::text {

std::string format_json(double v);
void format_json_to(std::string& out, double v);
std::string format_display(double v);
std::string format_display(float v);
std::string format_debug(double v);
std::string format_debug(float v);

}  // namespace bw::text
