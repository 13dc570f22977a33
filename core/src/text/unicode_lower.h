// Full Unicode lower-casing (one character may become several, final sigma is context
// sensitive), independent of the process locale.
#pragma once

#include <string>
#include <string_view>

namespace bw::text {

// `s` must be UTF-8; ill-formed sequences are copied through unchanged.
std::string to_lower_full(std::string_view s);

}  // namespace bw::text
