/*
 * Assembles a WickConfig from layered sources. A .env file is loaded into the environment first,
 * then the per-user file is read. Each field then takes the first usable environment variable,
 * else the file's value, else the struct default. The builder runs this whole sequence on every
 * build and then overwrites the fields it was given. Environment values pass through present(), so
 * empty or non-UTF-8 variables behave as unset.
 */
#include "config/wick_config.h"

#include <initializer_list>

#include "config/dotenv.h"
#include "config/sources.h"
#include "text/utf8.h"

namespace bw {
namespace {

// A variable counts only when set, valid UTF-8 and non-empty.
std::optional<std::string> present(config::ConfigEnv& env, const char* name) {
  auto v = env.var(name);
  if (!v || v->empty() || !text::is_valid_utf8(*v)) return std::nullopt;
  return v;
}

std::optional<std::string> first_present(config::ConfigEnv& env,
                                         std::initializer_list<const char*> names) {
  // Names are tried in list order, and the first present one wins even when a later one holds a
  // different value.
  for (const char* n : names) {
    if (auto v = present(env, n)) return v;
  }
  return std::nullopt;
}

std::optional<config::FileConfig> read_user_file(config::ConfigEnv& env) {
  // An empty HOME does not fall back to USERPROFILE; only an unset or non-UTF-8 one does.
  std::optional<std::string> home;
  for (const char* name : {"HOME", "USERPROFILE"}) {
    auto v = env.var(name);
    // Unlike present(), this accepts an empty value and stops there; the empty check below then
    // skips the file altogether.
    if (v && text::is_valid_utf8(*v)) {
      home = std::move(v);
      break;
    }
  }
  if (!home || home->empty()) return std::nullopt;
  std::string path = *home;
  // Avoids a doubled slash: "/home/a/" gives "/home/a/.wick/config.toml", and so does "/home/a".
  if (path.back() != '/') path += '/';
  path += ".wick/config.toml";
  auto text = env.read_file(path);
  if (!text || !text::is_valid_utf8(*text)) return std::nullopt;
  return config::parse_file_config(*text);
}

MetadataMap metadata_from(const std::optional<std::string>& text) {
  MetadataMap out;
  if (!text) return out;
  auto parsed = Json::parse(*text);
  // Invalid JSON, or a JSON value that is not an object such as an array or a number, yields an
  // empty map rather than an error.
  if (!parsed || !parsed->is_object()) return out;
  for (auto& [k, v] : parsed->as_object()) out.emplace(k, std::move(v));
  return out;
}

std::optional<OtelConfig> otel_from(config::ConfigEnv& env) {
  OtelConfig o;
  o.endpoint = present(env, "OTEL_EXPORTER_OTLP_ENDPOINT");
  if (auto h = present(env, "OTEL_EXPORTER_OTLP_HEADERS"))
    o.headers = config::parse_key_value_list(*h);
  o.service_name = present(env, "OTEL_SERVICE_NAME");
  if (auto r = present(env, "OTEL_RESOURCE_ATTRIBUTES")) {
    o.resource_attributes = config::parse_key_value_list(*r);
  }
  if (auto c = present(env, "BRASSWICK_OTEL_CAPTURE_PROMPTS"))
    o.capture_prompts = config::parse_flag(*c);
  // A capture flag of "no" or "false" on its own leaves every field empty or false, so no
  // OtelConfig is returned.
  if (o.endpoint || o.service_name || !o.headers.empty() || !o.resource_attributes.empty() ||
      o.capture_prompts) {
    return o;
  }
  return std::nullopt;
}

}  // namespace

WickConfig WickConfig::from_env() { return from_env(config::system_env()); }

WickConfig WickConfig::from_env(config::ConfigEnv& env) {
  // Must come first: it sets only variables that are unset, and the reads below then see what it
  // added.
  config::load_dotenv(env);
  config::FileConfig file = read_user_file(env).value_or(config::FileConfig{});

  WickConfig c;
  c.api_key = first_present(
      env, {"BRASSWICK_API_KEY", "OPENAI_API_KEY", "ANTHROPIC_API_KEY", "ZEL_API_KEY"});
  if (!c.api_key) c.api_key = std::move(file.api_key);

  if (auto m = present(env, "BRASSWICK_DEFAULT_MODEL")) {
    c.default_model = std::move(*m);
  } else if (file.model) {
    c.default_model = std::move(*file.model);
  }

  // The Anthropic variable outranks the OpenAI one here, unlike the API keys.
  if (auto u = first_present(env, {"BRASSWICK_BASE_URL", "ANTHROPIC_BASE_URL", "OPENAI_BASE_URL",
                                   "ZEL_BASE_URL"})) {
    c.base_url = std::move(*u);
  } else if (file.base_url) {
    c.base_url = std::move(*file.base_url);
  }

  std::optional<uint64_t> timeout;
  // An unparsable BRASSWICK_TIMEOUT such as "30s" leaves timeout empty, so the file's value or the
  // 60-second default applies instead.
  if (auto t = present(env, "BRASSWICK_TIMEOUT")) timeout = config::parse_u64(*t);
  if (!timeout) timeout = file.timeout_secs;
  c.timeout_secs = timeout.value_or(kDefaultTimeoutSecs);

  c.default_metadata = metadata_from(present(env, "BRASSWICK_DEFAULT_METADATA"));
  c.otel = otel_from(env);
  return c;
}

WickConfig WickConfigBuilder::build() const { return build(config::system_env()); }

WickConfig WickConfigBuilder::build(config::ConfigEnv& env) const {
  // The environment, the .env file and the user file are read again on every build; the builder's
  // values then overwrite field by field.
  WickConfig c = WickConfig::from_env(env);
  if (api_key_) c.api_key = api_key_;
  if (base_url_) c.base_url = *base_url_;
  if (model_) c.default_model = *model_;
  if (timeout_secs_) c.timeout_secs = *timeout_secs_;
  if (default_headers_) c.default_headers = *default_headers_;
  if (default_metadata_) c.default_metadata = *default_metadata_;
  if (otel_) c.otel = otel_;
  return c;
}

}  // namespace bw
