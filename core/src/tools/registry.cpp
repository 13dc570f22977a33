/*
 * Keeps tools in a hash map from name to shared handle, hashed with a seed of its own so that each
 * registry orders its entries differently. Registering replaces any tool of the same name. Lookups
 * take a string_view straight through the transparent hash and std::equal_to<>, without building a
 * std::string. The listing methods copy names, definitions or handles out in the map's current
 * order.
 */
#include "tools/registry.h"

#include <atomic>
#include <random>

namespace bw::tools {
namespace {

// Scrambles a 64-bit value with a fixed series of xor-shifts and multiplications; the same input
// always gives the same result.
uint64_t mix(uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// One draw from the OS per process, then a counter: registries are created often (one per
// executor and agent) and need distinct seeds, not fresh entropy each time.
uint64_t next_seed() {
  static const uint64_t base = [] {
    std::random_device rd;
    // Two draws are combined, the first shifted into the high 32 bits; the lambda runs once, since
    // the language makes initialization of a function-local static thread-safe.
    return (static_cast<uint64_t>(rd()) << 32) ^ rd();
  }();
  static std::atomic<uint64_t> counter{0};
  // Relaxed ordering is enough here: only the uniqueness of each counter value matters, not its
  // order against other memory.
  return mix(base + counter.fetch_add(1, std::memory_order_relaxed));
}

}  // namespace

size_t ToolRegistry::SeededHash::operator()(std::string_view s) const {
  // Xoring the registry's seed in before mixing sends the same name to different buckets in
  // different registries.
  return mix(std::hash<std::string_view>{}(s) ^ seed);
}

ToolRegistry::ToolRegistry() : tools_(0, SeededHash{next_seed()}) {}

ToolRegistry& ToolRegistry::register_tool(std::unique_ptr<Tool> tool) {
  return register_shared(std::shared_ptr<Tool>(std::move(tool)));
}

ToolRegistry& ToolRegistry::register_shared(std::shared_ptr<Tool> tool) {
  // A null handle is ignored and the registry is returned unchanged.
  if (!tool) return *this;
  // The name is copied out before the handle is moved, because `tool` is empty after the move.
  std::string key(tool->name());
  tools_.insert_or_assign(std::move(key), std::move(tool));
  return *this;
}

bool ToolRegistry::unregister(std::string_view name) {
  auto it = tools_.find(name);
  if (it == tools_.end()) return false;
  tools_.erase(it);
  return true;
}

std::shared_ptr<Tool> ToolRegistry::get(std::string_view name) const {
  auto it = tools_.find(name);
  return it == tools_.end() ? nullptr : it->second;
}

const Tool* ToolRegistry::find(std::string_view name) const {
  auto it = tools_.find(name);
  return it == tools_.end() ? nullptr : it->second.get();
}

std::vector<std::string> ToolRegistry::names() const {
  std::vector<std::string> out;
  out.reserve(tools_.size());
  for (const auto& [name, tool] : tools_) out.push_back(name);
  return out;
}

std::vector<ToolDefinition> ToolRegistry::definitions() const {
  std::vector<ToolDefinition> out;
  out.reserve(tools_.size());
  for (const auto& [name, tool] : tools_) out.push_back(tool->to_definition());
  return out;
}

std::vector<std::shared_ptr<Tool>> ToolRegistry::tools() const {
  std::vector<std::shared_ptr<Tool>> out;
  out.reserve(tools_.size());
  for (const auto& [name, tool] : tools_) out.push_back(tool);
  return out;
}

}  // namespace bw::tools
