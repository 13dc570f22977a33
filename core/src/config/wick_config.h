// Client configuration and the layering of its sources.
//
// Strongest first: values given to the builder, environment variables (after loading a .env
// file), the per-user file ~/.wick/config.toml, built-in defaults. Every source is read again
// on each build; nothing is cached. Building never fails: unusable sources are skipped.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "config/config_env.h"
#include "json/json.h"

namespace bw {

inline constexpr const char* kDefaultModel = "claude-haiku-4.5";
// A placeholder that never resolves: users are expected to configure their server.
inline constexpr const char* kDefaultBaseUrl = "https://api.brasswick.invalid/v1";
inline constexpr uint64_t kDefaultTimeoutSecs = 60;

struct OtelConfig {
  std::optional<std::string> endpoint;
  StringMap headers;
  std::optional<std::string> service_name;
  StringMap resource_attributes;
  bool capture_prompts = false;
};

struct WickConfig {
  std::string default_model = kDefaultModel;
  std::string base_url = kDefaultBaseUrl;
  // Never shown in messages, reprs or logs.
  std::optional<std::string> api_key;
  std::optional<OtelConfig> otel;
  // Total time limit of one HTTP request, in whole seconds (0 is accepted: every request
  // then times out).
  uint64_t timeout_secs = kDefaultTimeoutSecs;
  StringMap default_headers;
  MetadataMap default_metadata;

  // Everything but constructor values: .env, environment, per-user file, defaults.
  static WickConfig from_env();
  static WickConfig from_env(config::ConfigEnv& env);
};

// Constructor values. Each setter returns the builder; a map or OtelConfig given here replaces
// the lower layers' value whole (maps are not merged).
class WickConfigBuilder {
 public:
  WickConfigBuilder& api_key(std::string v) {
    api_key_ = std::move(v);
    return *this;
  }
  WickConfigBuilder& base_url(std::string v) {
    base_url_ = std::move(v);
    return *this;
  }
  WickConfigBuilder& model(std::string v) {
    model_ = std::move(v);
    return *this;
  }
  WickConfigBuilder& timeout_secs(uint64_t v) {
    timeout_secs_ = v;
    return *this;
  }
  WickConfigBuilder& default_headers(StringMap m) {
    default_headers_ = std::move(m);
    return *this;
  }
  WickConfigBuilder& default_metadata(MetadataMap m) {
    default_metadata_ = std::move(m);
    return *this;
  }
  WickConfigBuilder& otel(OtelConfig c) {
    otel_ = std::move(c);
    return *this;
  }

  // The builder's values over WickConfig::from_env().
  WickConfig build() const;
  WickConfig build(config::ConfigEnv& env) const;

 private:
  std::optional<std::string> api_key_;
  std::optional<std::string> base_url_;
  std::optional<std::string> model_;
  std::optional<uint64_t> timeout_secs_;
  std::optional<StringMap> default_headers_;
  std::optional<MetadataMap> default_metadata_;
  std::optional<OtelConfig> otel_;
};

}  // namespace bw
