// Validation of JSON values against the subset of JSON Schema used by tool parameters.
//
// Only these keywords act: anyOf, type, minimum, maximum, exclusiveMinimum, exclusiveMaximum,
// minLength, maxLength, pattern, minItems, maxItems, items, required, properties,
// additionalProperties, enum, const. A keyword of the wrong JSON type is skipped and a schema
// that is not an object imposes nothing, so a malformed schema never makes validation fail by
// itself. Every violation found is reported with the path of the value it concerns.
//
// Thread safety: all functions may be called concurrently; compiled patterns are shared
// through a bounded process-wide cache.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"

namespace bw::tools {

struct SchemaValidationError {
  // Empty for the value passed in; otherwise property names joined with '.' and array
  // positions as "[i]", e.g. "user.tags[2]".
  std::string path;
  std::string message;

  // "at '<path>': <message>", or the message alone when the path is empty.
  std::string display() const;
};

// Schemas nested deeper than this (through properties, items and anyOf) are not followed;
// the value at that depth gets an error instead, so recursion never exhausts the stack.
inline constexpr int kMaxSchemaDepth = 512;

// Appends every violation of `schema` by `value` to `errors`, with paths starting at `path`.
// Allocates nothing when the value is valid.
void validate_value(const Json& value, const Json& schema, std::string_view path,
                    std::vector<SchemaValidationError>& errors);

// True when `value` satisfies `schema`; stops at the first violation and builds no message.
bool is_valid(const Json& value, const Json& schema);

// Runs validate_value from the empty path; the error list is non-empty on failure.
std::expected<void, std::vector<SchemaValidationError>> validate_json_schema(const Json& value,
                                                                             const Json& schema);

// Display forms of `errors` joined with "; ", in order.
std::string join_errors(const std::vector<SchemaValidationError>& errors);

}  // namespace bw::tools
