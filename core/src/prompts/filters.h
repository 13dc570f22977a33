// Value filters of template placeholders ("upper", "truncate(20)", "replace(a, b)", ...).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace bw::prompts {

// A filter text parsed once (a template's filters are applied at every render).
struct Filter {
  enum class Kind : uint8_t {
    kNone,  // the value unchanged: "default" without argument, or an unrecognised filter
    kUpper,
    kLower,
    kTrim,
    kTitle,
    kCapitalize,
    kLength,
    kWordcount,
    kReverse,
    kFirst,
    kLast,
    kTruncate,  // to `count` bytes
    kReplace,   // `from` by `to`
    kDefault,   // `to` for an empty value
  };
  Kind kind = Kind::kNone;
  size_t count = 0;
  // Views into the filter text given to parse_filter().
  std::string_view from, to;
};

// `filter` is the text after "|", trimmed.
Filter parse_filter(std::string_view filter);
void apply_filter(const Filter& f, std::string_view value, std::string& out);

// Appends `value` after the filter named by `filter` (the text after "|", trimmed). An
// unrecognised filter passes the value through unchanged.
void apply_filter(std::string_view value, std::string_view filter, std::string& out);

}  // namespace bw::prompts
