// Pure parsers for the configuration sources: the per-user file, numbers, key=value lists
// and flags. Text in, values out; no environment or file access here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/json.h"

namespace bw::config {

// What ~/.wick/config.toml provides.
struct FileConfig {
  std::optional<std::string> api_key;
  std::optional<std::string> base_url;
  std::optional<std::string> model;
  std::optional<uint64_t> timeout_secs;
};

// The file's line syntax: only lines that (once trimmed) begin with "api_key = ",
// "base_url = ", "model = " or "timeout = " count; the last recognised line of a key wins.
// String values lose their surrounding double quotes and are ignored when that leaves them
// empty; a timeout that is not a valid number makes the timeout absent.
FileConfig parse_file_config(std::string_view text);

// An optional "+" and one or more ASCII digits, at most 2^64-1. Nothing else: no spaces,
// no minus sign, no unit suffix.
std::optional<uint64_t> parse_u64(std::string_view s);

// "a=1, b = 2=3,,c": pieces split at ",", trimmed of White_Space, empty ones and ones without "="
// skipped; key and value split at the first "=" and trimmed; a repeated key keeps the last value.
StringMap parse_key_value_list(std::string_view s);

// True for "1", "on", "yes" and "true" in any ASCII letter case.
bool parse_flag(std::string_view s);

}  // namespace bw::config
