// Tools by name.
//
// A plain value without internal locking: one thread may change it at a time, any number
// may read it while nobody changes it. Copying a registry copies the handles, not the
// tools. Iteration order (names(), definitions(), tools()) is not specified and differs
// between registries: each one seeds its hash at random.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "json/json.h"
#include "tools/tool.h"

namespace bw::tools {

class ToolRegistry {
 public:
  ToolRegistry();

  // Keyed by tool->name(); replaces (and releases) any tool of that name.
  ToolRegistry& register_tool(std::unique_ptr<Tool> tool);
  ToolRegistry& register_shared(std::shared_ptr<Tool> tool);
  // True when a tool of that name was removed.
  bool unregister(std::string_view name);

  // The shared handle, or nullptr.
  std::shared_ptr<Tool> get(std::string_view name) const;
  // Borrowed pointer for lookups on hot paths; valid while the registry keeps the tool.
  const Tool* find(std::string_view name) const;
  bool contains(std::string_view name) const { return find(name) != nullptr; }
  size_t size() const { return tools_.size(); }
  bool empty() const { return tools_.empty(); }

  std::vector<std::string> names() const;
  // Tool::to_definition() of every tool.
  std::vector<ToolDefinition> definitions() const;
  std::vector<std::shared_ptr<Tool>> tools() const;
  // Calls f(const std::shared_ptr<Tool>&) for every handle without copying it, so callers can
  // tell from use_count() whether this registry is a tool's only owner.
  template <class F>
  void for_each(F&& f) const {
    for (const auto& entry : tools_) f(entry.second);
  }

 private:
  struct SeededHash {
    using is_transparent = void;
    uint64_t seed;
    size_t operator()(std::string_view s) const;
  };

  std::unordered_map<std::string, std::shared_ptr<Tool>, SeededHash, std::equal_to<>> tools_;
};

}  // namespace bw::tools
