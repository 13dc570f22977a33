// The error of template rendering and of the prompt library.
#pragma once

#include <cstdint>
#include <string>

namespace bw {

struct TemplateError {
  enum class Kind : uint8_t { kNotFound, kMissingVariable, kInvalidSyntax, kRenderError };

  static TemplateError not_found(std::string name) { return {Kind::kNotFound, std::move(name)}; }
  static TemplateError missing_variable(std::string name) {
    return {Kind::kMissingVariable, std::move(name)};
  }

  // "Template not found: name", "Missing required variable: name", ...
  std::string display() const;

  bool operator==(const TemplateError&) const = default;

  Kind kind;
  std::string detail;
};

}  // namespace bw
