// A schema prepared once for checking many values: the keywords of every schema object are
// read into a tree of plain fields, so a check touches only the keywords that act and walks
// each object's members once against its sorted property list.
//
// Only answers "valid or not", exactly as tools::is_valid does for the schema it was made
// from; callers that need the error list run validate_value on the rare invalid value.
// Immutable after construction: any number of threads may check values at once.
#pragma once

#include <memory>

#include "json/json.h"

namespace bw::tools {

class CompiledSchema {
 public:
  explicit CompiledSchema(const Json& schema);
  ~CompiledSchema();
  CompiledSchema(const CompiledSchema&) = delete;
  CompiledSchema& operator=(const CompiledSchema&) = delete;

  bool is_valid(const Json& value) const;

  struct Node;

 private:
  Json schema_;  // the nodes point into it (enum and const values)
  std::unique_ptr<Node> root_;
};

}  // namespace bw::tools
