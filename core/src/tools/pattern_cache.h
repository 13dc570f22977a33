// Compiled regular expressions for schema "pattern" keywords.
//
// Patterns come from schemas, which may be untrusted, so matching uses RE2 (linear time).
// A schema validated many times compiles each pattern once: compiled programs live in a
// bounded process-wide cache keyed by the pattern text. Safe to call from any thread.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

namespace re2 {
class RE2;
}

namespace bw::tools {

// The cached compiled form of `pattern`; nullptr when it does not compile.
std::shared_ptr<const re2::RE2> compile_pattern(std::string_view pattern);

// Unanchored search of `pattern` in `text`; nullopt when the pattern does not compile.
std::optional<bool> pattern_search(std::string_view pattern, std::string_view text);

}  // namespace bw::tools
