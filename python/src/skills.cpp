// SkillConfig, SkillInput, SkillOutput, PromptSkill and the built-in skill functions.
#include <string>
#include <utility>

#include "kit/def.h"
#include "kit/registry.h"
#include "skills/skill.h"
#include "text/repr.h"

namespace bw::py {
namespace {

// The builders answer a changed copy; the receiver stays as it was.
template <auto Field, class V>
SkillConfig with(const SkillConfig& c, V v) {
  // Field is a pointer to member and V the argument type Python converts to;
  // with<&SkillConfig::temperature, float> copies the config and sets only the temperature.
  SkillConfig copy = c;
  copy.*Field = std::move(v);
  return copy;
}

// The four setters are built from one template each, and with_tag is written out because it
// appends rather than assigns.
PyObject* make_config_type() {
  using C = const SkillConfig&;
  // The props pass nullptr as docstring, so they carry no help text.
  return Define<SkillConfig>("SkillConfig",
                             "SkillConfig(name, description)\n--\n\nConfiguration for a skill.")
      .init<[](std::string name, std::string description) {
        // Only name and description come from Python; every other field starts as
        // SkillConfig::make leaves it.
        return SkillConfig::make(std::move(name), std::move(description));
      }>()
      .prop<&SkillConfig::name>("name", nullptr)
      .prop<&SkillConfig::description>("description", nullptr)
      .prop<&SkillConfig::version>("version", nullptr)
      .prop<&SkillConfig::tags>("tags", nullptr)
      .prop<&SkillConfig::model>("model", nullptr)
      .prop<&SkillConfig::system_prompt>("system_prompt", nullptr)
      .prop<&SkillConfig::max_tokens>("max_tokens", nullptr)
      .prop<&SkillConfig::temperature>("temperature", nullptr)
      .method<&with<&SkillConfig::model, std::string>>(
          "with_model($self, model)\n--\n\nSet the model.")
      .method<&with<&SkillConfig::system_prompt, std::string>>(
          "with_system_prompt($self, prompt)\n--\n\nSet the system prompt.")
      .method<&with<&SkillConfig::temperature, float>>(
          "with_temperature($self, temperature)\n--\n\nSet the temperature.")
      .method<&with<&SkillConfig::max_tokens, uint32_t>>(
          "with_max_tokens($self, max_tokens)\n--\n\nSet max tokens.")
      .method<[](C c, std::string tag) {
        // The tag is appended to the copy, so duplicates pile up: with_tag("a").with_tag("a")
        // gives ["a", "a"].
        SkillConfig copy = c;
        copy.tags.push_back(std::move(tag));
        return copy;
      }>("with_tag($self, tag)\n--\n\nAdd a tag.")
      .repr<[](C c) {
        // name and description are put between quotes as they stand, with no truncation or
        // escaping.
        return "SkillConfig(name='" + c.name + "', description='" + c.description + "')";
      }>()
      .make();
}

// Builds a fresh dict on each read of params, so changing the returned dict in Python does not
// change the SkillInput.
PyObject* params_to_py(const SkillInput& in) {
  Ref dict = Ref::steal(PyDict_New());
  if (!dict) return nullptr;
  for (const auto& [key, value] : in.params) {
    Ref k = str(key);
    // A failed key or value conversion returns nullptr with the exception set, and the partly
    // filled dict is released by its Ref.
    if (!k || !put(dict.get(), k.get(), json_to_py(value))) return nullptr;
  }
  return dict.release();
}

// Every builder copies the input first, so a SkillInput object never changes after it is made.
PyObject* make_input_type() {
  using I = const SkillInput&;
  // Only the text comes from Python; params and context start empty.
  return Define<SkillInput>("SkillInput", "SkillInput(text)\n--\n\nInput to a skill.")
      .init<[](std::string text) { return SkillInput{std::move(text), {}, {}}; }>()
      .prop<&SkillInput::text>("text", nullptr)
      .prop<&params_to_py>("params", nullptr)
      .method<[](I in, std::string key, Json value) {
        SkillInput copy = in;
        // insert_or_assign replaces a repeated key: with_param("k", 1).with_param("k", 2) gives
        // params {"k": 2}.
        copy.params.insert_or_assign(std::move(key), std::move(value));
        // The copy is returned and the receiver keeps its old params.
        return copy;
      }>("with_param($self, key, value)\n--\n\nAdd a parameter.")
      .method<[](I in, Json context) { return SkillInput(in).with_context(std::move(context)); }>(
          "with_context($self, context)\n--\n\nSet context.")
      .repr<[](I in) { return "SkillInput(text='" + text::truncate_str(in.text) + "')"; }>()
      .make();
}

// Output is built the same way: a text, then structured data set on a copy through with_data.
PyObject* make_output_type() {
  using O = const SkillOutput&;
  // data starts empty until with_data sets it on a copy.
  return Define<SkillOutput>("SkillOutput", "SkillOutput(text)\n--\n\nOutput from a skill.")
      .init<[](std::string text) { return SkillOutput{std::move(text), {}}; }>()
      .prop<&SkillOutput::text>("text", nullptr)
      .prop<&SkillOutput::data>("data", nullptr)
      .method<[](O out, Json data) { return SkillOutput(out).with_data(std::move(data)); }>(
          "with_data($self, data)\n--\n\nSet structured data.")
      .repr<[](O out) { return "SkillOutput(text='" + text::truncate_str(out.text) + "')"; }>()
      .make();
}

// A PromptSkill is made from a full SkillConfig or through simple(), and exposes the config's name
// as its own property.
PyObject* make_skill_type() {
  using S = const PromptSkill&;
  // The init copies the given config into the skill, so later builder calls on that SkillConfig
  // leave the skill unchanged.
  return Define<PromptSkill>("PromptSkill", "PromptSkill(config)\n--\n\nA prompt-based skill.")
      .init<[](const SkillConfig& config) { return PromptSkill{config}; }>()
      .method<[](std::string name, std::string description, std::string system_prompt) {
        // simple() calls the C++ SkillConfig::with_system_prompt directly, not the Python
        // with_system_prompt binding.
        return PromptSkill{SkillConfig::make(std::move(name), std::move(description))
                               .with_system_prompt(std::move(system_prompt))};
      }>("simple(name, description, system_prompt)\n--\n\nCreate a simple prompt skill.")
      .prop<[](S s) -> const std::string& { return s.config.name; }>("name", "Get the skill name.")
      .prop<&PromptSkill::config>("config", "Get the skill config.")
      .repr<[](S s) { return "PromptSkill(name='" + s.config.name + "')"; }>()
      .make();
}

// The template parameter is a function pointer, so each built-in gets its own zero-argument
// function that function<> can take as a template argument.
template <SkillConfig (*Make)()>
PromptSkill builtin() {
  // Each call builds a new PromptSkill from a fresh config, so changes to one skill do not reach
  // later calls.
  return PromptSkill{Make()};
}

// Four type registrars; the ones below register plain module-level functions instead.
Registrar reg_config("SkillConfig", make_config_type);
Registrar reg_input("SkillInput", make_input_type);
Registrar reg_output("SkillOutput", make_output_type);
Registrar reg_skill("PromptSkill", make_skill_type);
// The lambda makes the function object only when the factory runs, and each built-in skill gets
// its own Python function.
Registrar reg_summarize("get_summarize_skill", [] {
  // get_summarize_skill() returns a new PromptSkill built from summarize_skill().
  return function<&builtin<&summarize_skill>>(
      "get_summarize_skill()\n--\n\nGet the built-in summarize skill.");
});
Registrar reg_translate("get_translate_skill", [] {
  // get_translate_skill() works the same way, using translate_skill().
  return function<&builtin<&translate_skill>>(
      "get_translate_skill()\n--\n\nGet the built-in translate skill.");
});
Registrar reg_extract("get_extract_skill", [] {
  // get_extract_skill() works the same way, using extract_skill().
  return function<&builtin<&extract_skill>>(
      "get_extract_skill()\n--\n\nGet the built-in extract skill.");
});
Registrar reg_rewrite("get_rewrite_skill", [] {
  // get_rewrite_skill() works the same way, using rewrite_skill().
  return function<&builtin<&rewrite_skill>>(
      "get_rewrite_skill()\n--\n\nGet the built-in rewrite skill.");
});
Registrar reg_qa("get_qa_skill", [] {
  // get_qa_skill() works the same way, using qa_skill().
  return function<&builtin<&qa_skill>>("get_qa_skill()\n--\n\nGet the built-in QA skill.");
});

}  // namespace
}  // namespace bw::py
