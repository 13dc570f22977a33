#include "tools/pattern_cache.h"

#include <re2/re2.h>

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace bw::tools {
namespace {

// Enough for every pattern of a large tool set; a workload cycling through more distinct
// patterns than this only pays recompilation, never unbounded memory.
constexpr size_t kCapacity = 512;

struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

class PatternCache {
 public:
  // nullptr for a pattern that does not compile (remembered too, so it is not retried).
  std::shared_ptr<const re2::RE2> get(std::string_view pattern) {
    {
      std::lock_guard lock(mu_);
      auto it = map_.find(pattern);
      if (it != map_.end()) return it->second;
    }
    // Compile outside the lock: a slow compilation must not stall other validators.
    re2::RE2::Options options;
    options.set_log_errors(false);
    auto re = std::make_shared<const re2::RE2>(
        re2::StringPiece(pattern.data(), pattern.size()), options);
    std::shared_ptr<const re2::RE2> entry = re->ok() ? std::move(re) : nullptr;
    std::lock_guard lock(mu_);
    if (map_.size() >= kCapacity) map_.clear();  // in-flight users keep their copies alive
    return map_.try_emplace(std::string(pattern), std::move(entry)).first->second;
  }

 private:
  std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<const re2::RE2>, StringHash, std::equal_to<>>
      map_;  // guarded by mu_
};

PatternCache& cache() {
  // Leaked on purpose: validators on runtime threads may outlive static destruction.
  static PatternCache* instance = new PatternCache;
  return *instance;
}

}  // namespace

std::shared_ptr<const re2::RE2> compile_pattern(std::string_view pattern) {
  return cache().get(pattern);
}

std::optional<bool> pattern_search(std::string_view pattern, std::string_view text) {
  auto re = cache().get(pattern);
  if (!re) return std::nullopt;
  return re2::RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), *re);
}

}  // namespace bw::tools
