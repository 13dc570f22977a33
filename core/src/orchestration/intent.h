// Keyword intent routing: classify a text into an Intent by substring matching, then pick the
// agent whose route fits the intent best. All scores are 32-bit floats; the arithmetic below
// is part of the contract (0.85f * 0.9f is 0.76500005, not 0.765).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "json/json.h"

namespace bw::orchestration {

// Maps x into [0, 1]; NaN becomes 0, so a stored score is always a usable number.
float clamp_unit(float x);

struct Intent {
  std::string name;
  std::string input;  // the text that was classified
  float confidence = 1.0f;
  MetadataMap metadata;

  static Intent make(std::string name, std::string input) {
    return Intent{std::move(name), std::move(input), 1.0f, {}};
  }
  Intent& set_confidence(float c) {
    confidence = clamp_unit(c);
    return *this;
  }
  Intent& set_metadata(std::string key, Json value) {
    metadata.insert_or_assign(std::move(key), std::move(value));
    return *this;
  }
};

// Patterns are kept as given and compared case-insensitively; keywords are stored lower-cased.
// The lower-cased patterns are kept beside them so matching allocates nothing per pattern.
class IntentRoute {
 public:
  explicit IntentRoute(std::string agent) : agent_(std::move(agent)) {}

  IntentRoute& pattern(std::string p);
  IntentRoute& patterns(const std::vector<std::string>& ps);
  IntentRoute& keyword(std::string_view k);
  IntentRoute& keywords(const std::vector<std::string>& ks);
  IntentRoute& priority(int32_t p) {
    priority_ = p;
    return *this;
  }

  const std::string& agent() const { return agent_; }
  const std::vector<std::string>& patterns() const { return patterns_; }
  const std::vector<std::string>& lower_patterns() const { return lower_patterns_; }
  const std::vector<std::string>& keywords() const { return keywords_; }
  int32_t priority() const { return priority_; }

 private:
  std::string agent_;
  std::vector<std::string> patterns_;
  std::vector<std::string> lower_patterns_;
  std::vector<std::string> keywords_;
  int32_t priority_ = 0;
};

struct RoutingDecision {
  std::string agent;
  Intent intent;
  float confidence = 0.0f;
  std::vector<std::pair<std::string, float>> alternatives;  // best first, at most three
};

class IntentRouter {
 public:
  static constexpr size_t kMaxAlternatives = 3;

  IntentRouter& route(IntentRoute r) {
    routes_.push_back(std::move(r));
    return *this;
  }
  IntentRouter& default_agent(std::string agent) {
    default_agent_ = std::move(agent);
    return *this;
  }
  IntentRouter& min_confidence(float c) {
    min_confidence_ = clamp_unit(c);
    return *this;
  }

  // Classifies `input` against the routes' patterns and keywords; an input that matches no
  // route becomes the intent "unknown" with confidence 0.
  Intent classify(std::string_view input) const;
  // The best route for `intent` by priority, then confidence; the default agent (with the
  // intent's own confidence) when no route qualifies; nullopt when there is no default either.
  std::optional<RoutingDecision> route_intent(const Intent& intent) const;
  std::optional<RoutingDecision> classify_and_route(std::string_view input) const;

  const std::vector<IntentRoute>& routes() const { return routes_; }
  const std::optional<std::string>& default_agent() const { return default_agent_; }
  float min_confidence() const { return min_confidence_; }

 private:
  // Both steps compare against the lower-cased input; classify_and_route lowers it once.
  Intent classify_lowered(std::string_view input, std::string_view lowered) const;
  std::optional<RoutingDecision> route_lowered(Intent intent, std::string_view lowered_input) const;

  std::vector<IntentRoute> routes_;
  std::optional<std::string> default_agent_;
  float min_confidence_ = 0.5f;
};

// Ready-made routes (priority 0) for common kinds of requests.
namespace common_intents {
IntentRoute greeting(std::string agent);
IntentRoute question(std::string agent);
IntentRoute code(std::string agent);
IntentRoute search(std::string agent);
IntentRoute task(std::string agent);
}  // namespace common_intents

std::string repr(const Intent& i);
std::string repr(const IntentRoute& r);
std::string repr(const RoutingDecision& d);

}  // namespace bw::orchestration
