// Value filters of template placeholders ("upper", "truncate(20)", "replace(a, b)", ...).
#pragma once

#include <string>
#include <string_view>

namespace bw::prompts {

// Appends `value` after the filter named by `filter` (the text after "|", trimmed). An
// unrecognised filter passes the value through unchanged.
void apply_filter(std::string_view value, std::string_view filter, std::string& out);

}  // namespace bw::prompts
