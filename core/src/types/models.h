// The model list.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bw {

struct Model {
  std::string id;
  std::string object;
  std::optional<int64_t> created;
  std::optional<std::string> owned_by;
};

struct ModelList {
  std::string object;
  std::vector<Model> data;
};

std::expected<ModelList, std::string> parse_model_list(std::string_view text);
// Parses in place (may grow `body`'s capacity, never its contents).
std::expected<ModelList, std::string> parse_model_list(std::string& body);

}  // namespace bw
