// Substring search tuned for short needles (query terms) in medium texts.
#pragma once

#include <cstddef>
#include <string_view>

namespace bw::text {

// The position of the first occurrence of `needle` in `hay` at or after `from`, or npos.
// An empty needle is found at `from` (when from <= hay.size()).
size_t find(std::string_view hay, std::string_view needle, size_t from = 0);

}  // namespace bw::text
