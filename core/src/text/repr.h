// Building blocks of the module's __repr__ strings.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bw::text {

// At most `max_bytes` bytes are shown whole; a longer text is cut to its first `max_bytes`
// bytes (moved back to a character boundary so UTF-8 is never split) followed by "...".
std::string truncate_str(std::string_view s, size_t max_bytes = 50);

// Debug form: double quotes around the text, with \" \\ \n \r \t \0 and \u{..} escapes for
// other control characters.
std::string debug_str(std::string_view s);
void debug_str_to(std::string& out, std::string_view s);
// None or Some(<debug form>).
std::string debug_opt(const std::optional<std::string>& s);
// ["a", "b"]
std::string debug_list(const std::vector<std::string>& items);

}  // namespace bw::text
