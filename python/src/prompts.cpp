// PromptTemplate, PromptConfig, PromptLibrary and CommonPrompts.
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kit/def.h"
#include "kit/registry.h"
#include "prompts/library.h"
#include "prompts/render_plan.h"
#include "prompts/template.h"
#include "text/repr.h"

namespace bw::py {
namespace {

// The text of an ASCII str stored inline, which is what PyUnicode_AsUTF8AndSize would return
// for it; false for any other object.
bool ascii_view(PyObject* o, std::string_view* out) {
  // A compact ASCII str keeps one byte per character right after its header, and those bytes are
  // already valid UTF-8, so the view needs no encoding and no cache.
  if (!PyUnicode_Check(o) || !PyUnicode_IS_COMPACT_ASCII(o)) return false;
  *out = std::string_view(static_cast<const char*>(PyUnicode_DATA(o)),
                          static_cast<size_t>(PyUnicode_GET_LENGTH(o)));
  return true;
}

// The caller's dict seen as template variables without copying: the views point into the
// str objects' cached UTF-8, which the dict keeps alive while the GIL is held and no Python
// code runs (rendering calls none).
class DictVariables final : public TemplateVariables {
 public:
  // Checks that every key and value is a str (TypeError otherwise, for the first offender in
  // dict order) and matches the keys to the names of `t` (null: check only). One pass over
  // the dict, hashing each key once; a render then reads the matched values by slot.
  bool load(PyObject* dict, const PromptTemplate* t) {
    // The dict and template are stored so that matched() can refuse any other template and find()
    // can build its index later.
    dict_ = dict;
    tmpl_ = t;
    // With a null template, no names exist and load only checks the types of the entries.
    const prompts::NameIndex* names = t ? &t->names() : nullptr;
    // There is one slot per template name; a name the dict does not supply stays nullopt.
    if (names) slots_.assign(names->size(), std::nullopt);
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(dict, &pos, &k, &v)) {
      std::string_view key, value;
      // The inline-ASCII path is tried first. Otherwise str_entry checks both objects, and when it
      // fails the TypeError it left pending is why the callers return null.
      if (!(ascii_view(k, &key) && ascii_view(v, &value)) && !str_entry(k, v, &key, &value)) {
        return false;
      }
      // Only values count: {'a': 'x', 'b': 'é'} clears the flag at 'b', while a non-ASCII key does
      // not.
      ascii_ = ascii_ && PyUnicode_IS_ASCII(v);
      if (names) {
        // A key that names no template variable is skipped here, but find() can still reach it
        // later.
        if (auto slot = names->find(key)) slots_[*slot] = value;
      }
    }
    return true;
  }

  std::span<const std::optional<std::string_view>> matched(
      const PromptTemplate& t) const override {
    // The slots line up only with the template that load() was given; for any other template an
    // empty span is returned.
    if (&t != tmpl_) return {};
    return slots_;
  }

  bool ascii() const override { return ascii_; }

  // Names outside the template's own (those first-pass values bring in) are rare: the dict is
  // indexed for them on the first such name.
  std::optional<std::string_view> find(std::string_view name) const override {
    // The index is built at the first lookup, so a render served entirely from slots never walks
    // the dict a second time.
    if (!indexed_) index();
    // With more than twelve entries, lookups use open addressing with linear probing over a
    // power-of-two table, and an empty slot ends a probe as not found.
    if (entries_.size() > kLinearMax) {
      const size_t mask = index_.size() - 1;
      // The mask keeps i within the table, and since the table holds at least twice as many slots
      // as entries, an empty slot always exists and the probe always ends.
      for (size_t i = prompts::hash_name(name) & mask;; i = (i + 1) & mask) {
        const Entry* e = index_[i];
        if (!e) return std::nullopt;
        if (e->first == name) return e->second;
      }
    }
    // With twelve entries or fewer, a plain scan in dict order returns the first matching key.
    for (const auto& [key, value] : entries_) {
      if (key == name) return value;
    }
    return std::nullopt;
  }

 private:
  using Entry = std::pair<std::string_view, std::string_view>;

  // A handful of variables is scanned faster than hashed.
  static constexpr size_t kLinearMax = 12;

  // load() has checked every entry, and the dict cannot have changed since: no Python code ran.
  void index() const {
    // The flag is set first, so this one pass is never repeated, even when the index table is not
    // needed.
    indexed_ = true;
    // The reserve allows a single allocation for every entry.
    entries_.reserve(static_cast<size_t>(PyDict_GET_SIZE(dict_)));
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(dict_, &pos, &k, &v)) {
      std::string_view key, value;
      // Every entry passed the check in load(), so each one is kept here.
      if (str_entry(k, v, &key, &value)) entries_.emplace_back(key, value);
    }
    if (entries_.size() <= kLinearMax) return;
    // The table size is the smallest power of two, starting from 16, that reaches twice the entry
    // count: 13 entries need 26, so 16 doubles to 32.
    size_t capacity = 16;
    while (capacity < entries_.size() * 2) capacity *= 2;
    index_.assign(capacity, nullptr);
    const size_t mask = capacity - 1;
    for (const Entry& e : entries_) {
      size_t i = prompts::hash_name(e.first) & mask;
      while (index_[i]) i = (i + 1) & mask;
      // These pointers into entries_ stay valid because entries_ is never changed after this loop.
      index_[i] = &e;
    }
  }

  // This is the caller's dict; every view below points into its str objects.
  PyObject* dict_ = nullptr;  // borrowed for the call
  const PromptTemplate* tmpl_ = nullptr;
  // The slots are indexed by the template's NameIndex, holding the matched value for each name.
  std::vector<std::optional<std::string_view>> slots_;
  bool ascii_ = true;
  // These members are mutable because find() is const yet builds the index when it is first
  // needed.
  mutable bool indexed_ = false;
  mutable std::vector<Entry> entries_;
  mutable std::vector<const Entry*> index_;
};

// A template error becomes an InvalidValue carrying its display text, while a successful result
// passes its string through unchanged.
std::expected<std::string, InvalidValue> value_error(std::expected<std::string, TemplateError> r) {
  if (!r) return std::unexpected(InvalidValue{r.error().display()});
  return std::move(*r);
}

// The rendered text as a str, copied once into a str of the right size when it is ASCII.
PyObject* rendered_str(std::expected<RenderedText, TemplateError> r) {
  // The error goes through value_error, so both render paths report template errors the same way.
  if (!r) return to_py(value_error(std::unexpected(std::move(r.error()))));
  // Non-ASCII output takes the general string conversion.
  if (!r->ascii()) return str(r->str()).release();
  // Using 127 as the maximum character creates a compact ASCII str of exactly size() characters,
  // whose one-byte buffer copy_to fills directly.
  PyObject* s = PyUnicode_New(static_cast<Py_ssize_t>(r->size()), 127);
  // A null result here comes from PyUnicode_New, which has already set the exception.
  if (!s) return nullptr;
  r->copy_to(reinterpret_cast<char*>(PyUnicode_1BYTE_DATA(s)));
  return s;
}

// The render methods return the str themselves, so a failed dict conversion can raise.
PyObject* render_template(const PromptTemplate& t, Dict variables) {
  // vars holds only views into the dict, so it must not outlive this call.
  DictVariables vars;
  if (!vars.load(variables.obj, &t)) return nullptr;
  return rendered_str(t.render_text(vars));
}

// An unknown name still goes through load(), so a dict with non-str entries raises TypeError
// before any error about the name.
PyObject* render_by_name(const PromptLibrary& lib, std::string name, Dict variables) {
  const PromptTemplate* t = lib.get(name);
  DictVariables vars;
  if (!vars.load(variables.obj, t)) return nullptr;
  // With no template found, lib.render does its own lookup and its outcome goes through
  // value_error; load was given null, so no slots were filled.
  if (!t) return to_py(value_error(lib.render(name, vars)));
  return rendered_str(t->render_text(vars));
}

// ---- PromptTemplate ----

std::string template_repr(const PromptTemplate& t) {
  // Long template text is shortened by truncate_str, and the variables are printed as a list.
  return "PromptTemplate(template='" + text::truncate_str(t.text()) +
         "', vars=" + text::debug_list(t.variables()) + ")";
}

PyObject* make_template_type() {
  using T = const PromptTemplate&;
  // with_default and strict take a const template and return a new one; render does not change the
  // template.
  return Define<PromptTemplate>("PromptTemplate",
                                "PromptTemplate(template)\n--\n\n"
                                "A prompt template with variable substitution.")
      .init<[](std::string text) { return PromptTemplate(std::move(text)); }>()
      .prop<[](T t) -> const std::string& { return t.text(); }>("template",
                                                                 "Get the raw template string.")
      .method<[](T t) { return t.variables(); }>(
          "variables($self)\n--\n\nExtract variable names from the template.")
      .method<&render_template>(
          "render($self, variables)\n--\n\nRender the template with the given variables.")
      .method<[](T t, std::string key, std::string value) {
        return t.with_default(std::move(key), std::move(value));
      }>("with_default($self, key, value)\n--\n\nSet a default value for a variable.")
      .method<[](T t) { return t.with_strict(); }>(
          "strict($self)\n--\n\nSet strict mode (fail on missing variables).")
      .repr<&template_repr>()
      .make();
}

// ---- PromptConfig ----

template <auto Field, class V>
PromptConfig with(const PromptConfig& c, V v) {
  // The config is copied, one field is replaced through the member pointer, and the copy is
  // returned; with<&PromptConfig::description, std::string> supplies with_description.
  PromptConfig copy = c;
  copy.*Field = std::move(v);
  return copy;
}

PyObject* make_config_type() {
  using C = const PromptConfig&;
  // These properties have no docstring, because each one is passed nullptr.
  return Define<PromptConfig>("PromptConfig",
                              "PromptConfig(name, template)\n--\n\n"
                              "Configuration for a prompt template.")
      .init<[](std::string name, std::string text) {
        // Only the name and template text are set here; every other field keeps its default value.
        PromptConfig c;
        c.name = std::move(name);
        c.template_text = std::move(text);
        return c;
      }>()
      .prop<&PromptConfig::name>("name", nullptr)
      .prop<&PromptConfig::template_text>("template", nullptr)
      .prop<&PromptConfig::description>("description", nullptr)
      .prop<&PromptConfig::category>("category", nullptr)
      .prop<&PromptConfig::tags>("tags", nullptr)
      .method<&with<&PromptConfig::description, std::string>>(
          "with_description($self, description)\n--\n\nSet the description.")
      .method<&with<&PromptConfig::category, std::string>>(
          "with_category($self, category)\n--\n\nSet the category.")
      .method<[](C c, std::string tag) {
        PromptConfig copy = c;
        // Tags are appended, so adding the same tag twice leaves it in the list twice.
        copy.tags.push_back(std::move(tag));
        return copy;
      }>("with_tag($self, tag)\n--\n\nAdd a tag.")
      .method<[](C c, std::string key, std::string value) {
        PromptConfig copy = c;
        // insert_or_assign means a second default for the same key replaces the first.
        copy.defaults.insert_or_assign(std::move(key), std::move(value));
        return copy;
      }>("with_default($self, key, value)\n--\n\nAdd a default value.")
      .method<[](C c) { return c.into_template(); }>(
          "to_template($self)\n--\n\nConvert to a PromptTemplate.")
      .repr<[](C c) {
        // The name is printed in full, but the template text is shortened.
        return "PromptConfig(name='" + c.name + "', template='" +
               text::truncate_str(c.template_text) + "')";
      }>()
      .make();
}

// ---- PromptLibrary ----

Py_ssize_t library_len(PyObject* self) {
  // This function backs len(library) through the sequence-length slot, reading the C++ library
  // held by the Python object.
  return static_cast<Py_ssize_t>(Class<PromptLibrary>::get(self).len());
}

PyObject* make_library_type() {
  using L = PromptLibrary&;
  using CL = const PromptLibrary&;
  // add and add_with_category take a mutable library and change it in place, unlike
  // PromptTemplate's methods.
  return Define<PromptLibrary>("PromptLibrary",
                               "PromptLibrary()\n--\n\n"
                               "A library for storing and retrieving prompt templates.")
      .init<[] { return PromptLibrary(); }>()
      .method<[](L lib, std::string name, const PromptTemplate& t) {
        lib.add(std::move(name), t);
      }>("add($self, name, template)\n--\n\nAdd a template to the library.")
      .method<[](L lib, std::string name, const PromptTemplate& t, std::string category) {
        lib.add_with_category(std::move(name), t, std::move(category));
      }>("add_with_category($self, name, template, category)\n--\n\n"
         "Add a template with a category.")
      .method<[](CL lib, std::string name) {
        // A template that is found is copied into the optional, so the returned object does not
        // share the library's entry; an unknown name gives None.
        const PromptTemplate* t = lib.get(name);
        return t ? std::optional<PromptTemplate>(*t) : std::nullopt;
      }>("get($self, name)\n--\n\nGet a template by name.")
      .method<[](L lib, std::string name) { return lib.remove(name); }>(
          "remove($self, name)\n--\n\nRemove a template.")
      .method<[](CL lib) { return lib.list(); }>("list($self)\n--\n\nList all template names.")
      .method<[](CL lib, std::string category) { return lib.list_by_category(category); }>(
          "list_by_category($self, category)\n--\n\nList templates in a category.")
      .method<[](CL lib) { return lib.categories(); }>(
          "categories($self)\n--\n\nList all categories.")
      .method<[](CL lib, std::string name) { return lib.has(name); }>(
          "has($self, name)\n--\n\nCheck if a template exists.")
      .method<&render_by_name>(
          "render($self, name, variables)\n--\n\nRender a template by name with variables.")
      .repr<[](CL lib) { return "PromptLibrary(templates=" + std::to_string(lib.len()) + ")"; }>()
      .slot(Py_sq_length, reinterpret_cast<void*>(&library_len))
      .make();
}

// ---- CommonPrompts ----

struct CommonPrompts {};

PyObject* make_common_type() {
  namespace cp = common_prompts;
  // CommonPrompts holds no data, and its methods are free functions whose signatures carry no
  // $self.
  return Define<CommonPrompts>("CommonPrompts",
                               "CommonPrompts()\n--\n\n"
                               "Common prompt templates for typical use cases.")
      .init<[] { return CommonPrompts{}; }>()
      .method<&cp::summarize>("summarize()\n--\n\nGet a summarization prompt template.")
      .method<&cp::translate>("translate()\n--\n\nGet a translation prompt template.")
      .method<&cp::qa>("qa()\n--\n\nGet a question answering prompt template.")
      .method<&cp::code_review>("code_review()\n--\n\nGet a code review prompt template.")
      .method<&cp::classify>("classify()\n--\n\nGet a text classification prompt template.")
      .method<&cp::extract_entities>(
          "extract_entities()\n--\n\nGet an entity extraction prompt template.")
      .method<&cp::rewrite>("rewrite()\n--\n\nGet a rewriting prompt template.")
      .method<&cp::chain_of_thought>(
          "chain_of_thought()\n--\n\nGet a chain-of-thought reasoning prompt template.")
      .method<&cp::library>("library()\n--\n\nCreate a library with all common prompts.")
      .make();
}

// Each Registrar ties an exported name to the factory that builds its Python type.
Registrar reg_template("PromptTemplate", make_template_type);
Registrar reg_config("PromptConfig", make_config_type);
Registrar reg_library("PromptLibrary", make_library_type);
Registrar reg_common("CommonPrompts", make_common_type);

}  // namespace
}  // namespace bw::py
