// The embeddings request and response.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json/json.h"
#include "json/json.h"

namespace bw {

// One text (written as a JSON string) or a batch (a JSON array of strings); nothing on the
// wire marks which.
using EmbeddingInput = std::variant<std::string, std::vector<std::string>>;

struct EmbeddingRequest {
  EmbeddingInput input;
  std::string model;
  std::optional<std::string> encoding_format;
  std::optional<uint32_t> dimensions;
  std::optional<std::string> user;
  std::optional<MetadataMap> metadata;
};

// Values are kept in single precision: 0.1 reads back as 0.10000000149011612.
struct EmbeddingData {
  std::string object;
  std::vector<float> embedding;
  uint32_t index = 0;
};

struct EmbeddingUsage {
  uint32_t prompt_tokens = 0;
  uint32_t total_tokens = 0;
};

struct EmbeddingResponse {
  std::string object;
  std::vector<EmbeddingData> data;
  std::string model;
  EmbeddingUsage usage;
};

Json to_json(const EmbeddingRequest& r);
std::expected<EmbeddingResponse, std::string> parse_embedding_response(std::string_view text);
// Parses in place (may grow `body`'s capacity, never its contents).
std::expected<EmbeddingResponse, std::string> parse_embedding_response(std::string& body);

}  // namespace bw
