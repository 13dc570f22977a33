/*
 * Tests configuration parsing and resolution against FakeEnv, which answers every variable, file
 * and working-directory query from in-memory maps. The integer, key=value list, flag, config file
 * and dotenv parsers are checked directly. Then WickConfig::from_env and WickConfigBuilder are
 * checked for how they rank the environment, the nearest .env, the user config file under the home
 * directory, and the defaults. Each FromEnv test starts with HOME set to /home/u, where user_file
 * places the config file.
 */
#include <gtest/gtest.h>

#include <map>

#include "config/dotenv.h"
#include "config/sources.h"
#include "config/wick_config.h"

namespace bw::config {
namespace {

// Answers each ConfigEnv query from its maps. A path is a file only if it is a key of files.
class FakeEnv final : public ConfigEnv {
 public:
  std::map<std::string, std::string> vars;
  std::map<std::string, std::string> files;
  std::string cwd = "/work/project";

  std::optional<std::string> var(const std::string& name) const override {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  }
  // try_emplace keeps an existing entry, even an empty one. The dotenv tests rely on this so that
  // loaded values never overwrite variables already set.
  void set_var_if_unset(const std::string& name, const std::string& value) override {
    vars.try_emplace(name, value);
  }
  std::optional<std::string> current_dir() const override { return cwd; }
  bool is_file(const std::string& path) const override { return files.contains(path); }
  std::optional<std::string> read_file(const std::string& path) const override {
    auto it = files.find(path);
    if (it == files.end()) return std::nullopt;
    return it->second;
  }
};

TEST(ParseU64, Syntax) {
  EXPECT_EQ(parse_u64("15"), 15u);
  EXPECT_EQ(parse_u64("+15"), 15u);
  EXPECT_EQ(parse_u64("0"), 0u);
  EXPECT_EQ(parse_u64("18446744073709551615"), UINT64_MAX);
  // Only an optional single plus followed by digits is accepted. Signs alone, minus, suffixes,
  // surrounding spaces, exponents and one past UINT64_MAX are rejected.
  for (const char* bad : {"", "+", "-1", "30s", " 5", "5 ", "++5", "18446744073709551616", "1e3"}) {
    EXPECT_EQ(parse_u64(bad), std::nullopt) << bad;
  }
}

TEST(KeyValueList, SkipsPiecesWithoutEqualsAndKeepsLastValue) {
  // Pieces split on commas and are trimmed around key and value. Pieces without '=' ("c") and
  // empty pieces are dropped, and the value keeps everything after the first '='.
  StringMap m = parse_key_value_list(" a = 1 ,b=2=3,,c");
  EXPECT_EQ(m, (StringMap{{"a", "1"}, {"b", "2=3"}}));
  // A later duplicate key wins, and an empty key or empty value is still kept.
  EXPECT_EQ(parse_key_value_list("k=1,k=2,=x,e="),
            (StringMap{{"k", "2"}, {"", "x"}, {"e", ""}}));
  EXPECT_TRUE(parse_key_value_list("").empty());
}

TEST(Flag, CaseInsensitiveTruthyWords) {
  for (const char* t : {"1", "on", "YES", "True", "oN"}) EXPECT_TRUE(parse_flag(t)) << t;
  // Only exact words are accepted, in any case. There is no trimming, and no "y" or near-miss
  // spelling.
  for (const char* f : {"0", "no", "false", "y", " yes", "truee"}) EXPECT_FALSE(parse_flag(f)) << f;
}

TEST(FileConfig, LineSyntax) {
  // Comment lines and section headers are skipped, CR is stripped, values are trimmed and
  // unquoted, and unknown keys are ignored. A later non-empty value replaces an earlier one.
  FileConfig f = parse_file_config(
      "# comment\r\n"
      "[section]\n"
      "  model = \"gpt-4o\"  \r\n"
      "api_key=ignored\n"
      "api_key = sk-file\n"
      "base_url = http://first\n"
      "base_url = \"\"\n"  // empty after unquoting: the earlier value stays
      "other = 1\n"
      "timeout = 42");
  EXPECT_EQ(f.model, "gpt-4o");
  EXPECT_EQ(f.api_key, "sk-file");
  EXPECT_EQ(f.base_url, "http://first");
  EXPECT_EQ(f.timeout_secs, 42u);
}

TEST(FileConfig, InvalidTimeoutMakesItAbsentAndLastLineWins) {
  // A quoted number is invalid, so the timeout is absent rather than parsed.
  EXPECT_EQ(parse_file_config("timeout = \"30\"").timeout_secs, std::nullopt);
  // The last timeout line decides, so an invalid last line erases an earlier valid one, and a
  // valid last line repairs an earlier invalid one.
  EXPECT_EQ(parse_file_config("timeout = 5\ntimeout = 30s").timeout_secs, std::nullopt);
  EXPECT_EQ(parse_file_config("timeout = 30s\ntimeout = +7").timeout_secs, 7u);
}

// Environment lookup that finds nothing, so substitutions can only use earlier entries of the same
// file.
std::optional<std::string> no_vars(const std::string&) { return std::nullopt; }

TEST(Dotenv, Syntax) {
  // Covers an export prefix, a comment after an unquoted value, literal single quotes, and double
  // quotes with escapes plus ${} and $ substitution. It also covers a double-quoted value spanning
  // lines, an empty value, and a '#' inside a word, which stays.
  auto r = parse_dotenv(
      "# comment\n"
      "\n"
      "export A=1\n"
      "B = two words # comment\n"
      "C='single $A'\n"
      "D=\"line\\nbreak ${A}$B\"\n"
      "E=\"multi\nline\"\n"
      "F=\n"
      "G.x=a#b\n",
      no_vars);
  EXPECT_FALSE(r.error);
  std::vector<std::pair<std::string, std::string>> want = {
      {"A", "1"},          {"B", "two words"}, {"C", "single $A"}, {"D", "line\nbreak 1two words"},
      {"E", "multi\nline"}, {"F", ""},          {"G.x", "a#b"}};
  EXPECT_EQ(r.entries, want);
}

TEST(Dotenv, SubstitutionPrefersEnvironment) {
  // $A resolves from the environment ("env") rather than the earlier file entry ("file"). An
  // unknown ${MISSING} becomes empty.
  auto r = parse_dotenv("A=file\nB=$A-${MISSING}", [](const std::string& n) {
    return n == "A" ? std::optional<std::string>("env") : std::nullopt;
  });
  ASSERT_EQ(r.entries.size(), 2u);
  EXPECT_EQ(r.entries[1].second, "env-");
}

TEST(Dotenv, MalformedLineStopsButKeepsEarlierEntries) {
  // The three bad lines are a line without '=', an unclosed double quote, and text after a closing
  // single quote. Each one reports an error but keeps A.
  for (const char* text : {"A=1\nnot a line\nB=2", "A=1\nB=\"open\nC=3", "A=1\nB='x' y\nC=3"}) {
    auto r = parse_dotenv(text, no_vars);
    EXPECT_TRUE(r.error) << text;
    ASSERT_EQ(r.entries.size(), 1u) << text;
    EXPECT_EQ(r.entries[0], (std::pair<std::string, std::string>{"A", "1"}));
  }
}

// The search climbs from /a/b/c and stops at the first .env, /a/.env, so /.env is never read and Z
// stays unset.
TEST(Dotenv, LoadsNearestAncestorWithoutOverwriting) {
  FakeEnv env;
  env.cwd = "/a/b/c";
  env.files["/a/.env"] = "X=from-a\nY=from-a";
  env.files["/.env"] = "Z=root";
  env.vars["Y"] = "";
  load_dotenv(env);
  EXPECT_EQ(env.var("X"), "from-a");
  EXPECT_EQ(env.var("Y"), "");  // set (even empty) is never overwritten
  EXPECT_EQ(env.var("Z"), std::nullopt);
}

class FromEnv : public ::testing::Test {
 protected:
  FakeEnv env;
  void SetUp() override { env.vars["HOME"] = "/home/u"; }
  void user_file(std::string text) { env.files["/home/u/.wick/config.toml"] = std::move(text); }
};

TEST_F(FromEnv, DefaultsWhenNothingIsSet) {
  WickConfig c = WickConfig::from_env(env);
  // With no variables or files, every field takes its default, including the 60-second timeout.
  EXPECT_EQ(c.default_model, "claude-haiku-4.5");
  EXPECT_EQ(c.base_url, kDefaultBaseUrl);
  EXPECT_TRUE(c.base_url.starts_with("https://"));
  EXPECT_TRUE(c.base_url.ends_with("/v1"));
  EXPECT_EQ(c.api_key, std::nullopt);
  EXPECT_EQ(c.timeout_secs, 60u);
  EXPECT_FALSE(c.otel);
  EXPECT_TRUE(c.default_metadata.empty());
  EXPECT_TRUE(c.default_headers.empty());
}

TEST_F(FromEnv, PrecedenceOfKeysAndUrls) {
  // The API key takes the OpenAI variable over the Anthropic one, but the base URL takes the
  // Anthropic variable over the OpenAI one. The model comes from the file because no variable sets
  // it.
  env.vars["OPENAI_API_KEY"] = "openai";
  env.vars["ANTHROPIC_API_KEY"] = "anthropic";
  env.vars["BRASSWICK_API_KEY"] = "";  // empty counts as unset
  env.vars["OPENAI_BASE_URL"] = "http://openai";
  env.vars["ANTHROPIC_BASE_URL"] = "http://anthropic";
  user_file("api_key = file\nbase_url = http://file\nmodel = file-model\n");
  WickConfig c = WickConfig::from_env(env);
  EXPECT_EQ(c.api_key, "openai");
  EXPECT_EQ(c.base_url, "http://anthropic");
  EXPECT_EQ(c.default_model, "file-model");
}

TEST_F(FromEnv, FileFillsWhatTheEnvironmentLacks) {
  // A key variable holding invalid UTF-8 is skipped, so the file's key and URL are used.
  env.vars["ZEL_API_KEY"] = "\xff\xfe";  // not UTF-8: ignored
  user_file("api_key = file\nbase_url = http://file\n");
  WickConfig c = WickConfig::from_env(env);
  EXPECT_EQ(c.api_key, "file");
  EXPECT_EQ(c.base_url, "http://file");
}

TEST_F(FromEnv, HomeResolution) {
  // An empty HOME means no user file and no USERPROFILE fallback. An unset or non-UTF-8 HOME falls
  // back to USERPROFILE.
  env.files["/p/.wick/config.toml"] = "model = from-profile";
  env.vars["USERPROFILE"] = "/p";
  env.vars["HOME"] = "";  // empty HOME: no file, no fallback
  EXPECT_EQ(WickConfig::from_env(env).default_model, "claude-haiku-4.5");
  env.vars.erase("HOME");
  EXPECT_EQ(WickConfig::from_env(env).default_model, "from-profile");
  env.vars["HOME"] = "\xff";  // not UTF-8: falls back
  EXPECT_EQ(WickConfig::from_env(env).default_model, "from-profile");
}

TEST_F(FromEnv, NonUtf8FileIsIgnored) {
  // One invalid byte discards the whole file, including its valid model line.
  user_file("model = ok\n\xff\n");
  EXPECT_EQ(WickConfig::from_env(env).default_model, "claude-haiku-4.5");
}

TEST_F(FromEnv, Timeout) {
  struct Case {
    std::optional<std::string> env_value;
    std::optional<std::string> file_line;
    uint64_t want;
  };
  // A valid variable wins, including 0. An invalid one (letters or a leading space) falls to the
  // file, or to 60 without a file. A quoted file value is invalid and also gives 60.
  std::vector<Case> cases = {
      {"+15", std::nullopt, 15},        {"abc", "timeout = 7", 7},
      {"abc", std::nullopt, 60},        {"0", "timeout = 7", 0},
      {" 5", std::nullopt, 60},         {std::nullopt, "timeout = \"9\"", 60},
      {std::nullopt, "timeout = 9", 9},
  };
  for (const auto& c : cases) {
    FakeEnv e;
    e.vars["HOME"] = "/home/u";
    if (c.env_value) e.vars["BRASSWICK_TIMEOUT"] = *c.env_value;
    if (c.file_line) e.files["/home/u/.wick/config.toml"] = *c.file_line;
    EXPECT_EQ(WickConfig::from_env(e).timeout_secs, c.want)
        << c.env_value.value_or("-") << " / " << c.file_line.value_or("-");
  }
}

TEST_F(FromEnv, DefaultMetadata) {
  // Only a JSON object is used. Arrays, broken JSON and strings leave the metadata empty.
  env.vars["BRASSWICK_DEFAULT_METADATA"] = R"({"team":"x","n":1})";
  auto c = WickConfig::from_env(env);
  ASSERT_EQ(c.default_metadata.size(), 2u);
  EXPECT_EQ(c.default_metadata.at("n"), Json(1));
  for (const char* bad : {"[1,2]", "{not json", "\"s\""}) {
    env.vars["BRASSWICK_DEFAULT_METADATA"] = bad;
    EXPECT_TRUE(WickConfig::from_env(env).default_metadata.empty()) << bad;
  }
}

TEST_F(FromEnv, OtelOnlyWhenSomethingIsSet) {
  // A headers list with only empty pieces and a false capture flag set nothing, so otel stays
  // absent.
  env.vars["OTEL_EXPORTER_OTLP_HEADERS"] = ",,";
  env.vars["BRASSWICK_OTEL_CAPTURE_PROMPTS"] = "no";
  EXPECT_FALSE(WickConfig::from_env(env).otel);

  env.vars["BRASSWICK_OTEL_CAPTURE_PROMPTS"] = "YES";
  auto c = WickConfig::from_env(env);
  ASSERT_TRUE(c.otel);
  EXPECT_TRUE(c.otel->capture_prompts);
  EXPECT_FALSE(c.otel->endpoint);
  EXPECT_FALSE(c.otel->service_name);
  EXPECT_TRUE(c.otel->headers.empty());

  env.vars["OTEL_RESOURCE_ATTRIBUTES"] = " a = 1 ,b=2=3,,c";
  env.vars["OTEL_SERVICE_NAME"] = "svc";
  c = WickConfig::from_env(env);
  EXPECT_EQ(c.otel->resource_attributes, (StringMap{{"a", "1"}, {"b", "2=3"}}));
  EXPECT_EQ(c.otel->service_name, "svc");
}

TEST_F(FromEnv, DotenvFeedsTheEnvironmentButNeverOverrides) {
  // The .env in the working directory supplies the missing key but leaves the model variable that
  // is already set.
  env.files["/work/project/.env"] = "BRASSWICK_API_KEY=from-dotenv\nBRASSWICK_DEFAULT_MODEL=m\n";
  env.vars["BRASSWICK_DEFAULT_MODEL"] = "already";
  auto c = WickConfig::from_env(env);
  EXPECT_EQ(c.api_key, "from-dotenv");
  EXPECT_EQ(c.default_model, "already");
}

TEST_F(FromEnv, BuilderLaysValuesOverTheSources) {
  env.vars["BRASSWICK_API_KEY"] = "env-key";
  env.vars["BRASSWICK_DEFAULT_METADATA"] = R"({"a":1,"b":2})";
  env.vars["OTEL_SERVICE_NAME"] = "env-svc";
  OtelConfig otel;
  otel.endpoint = "http://collector";
  // Builder values override the sources field by field. The API key still comes from the
  // environment, while metadata and the whole OtelConfig are replaced, losing the environment's
  // metadata and service name.
  WickConfig c = WickConfigBuilder()
                     .model("built")
                     .timeout_secs(5)
                     .default_metadata(MetadataMap{{"c", Json(3)}})
                     .otel(otel)
                     .build(env);
  EXPECT_EQ(c.api_key, "env-key");
  EXPECT_EQ(c.default_model, "built");
  EXPECT_EQ(c.timeout_secs, 5u);
  EXPECT_EQ(c.default_metadata.size(), 1u);  // replaced, not merged
  ASSERT_TRUE(c.otel);
  EXPECT_FALSE(c.otel->service_name);  // the whole OtelConfig is replaced
  EXPECT_EQ(c.otel->endpoint, "http://collector");

  // Explicitly empty headers come out empty rather than falling back to any source.
  c = WickConfigBuilder().default_headers({}).build(env);
  EXPECT_TRUE(c.default_headers.empty());
}

}  // namespace
}  // namespace bw::config
