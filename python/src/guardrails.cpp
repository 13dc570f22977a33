// GuardrailResult and the guardrail functions: detect_pii, redact_pii, find_pii,
// detect_injection and check_all.
#include <array>

#include "guardrails/check_all.h"
#include "guardrails/injection.h"
#include "guardrails/pii.h"
#include "kit/def.h"
#include "kit/registry.h"
#include "text/repr.h"

namespace bw::py {
namespace {

using guardrails::GuardrailResult;

// A str argument as UTF-8. A str may hold lone surrogates (JSON escapes decode to them);
// those keep their three-byte forms instead of being refused, because a check must not fail
// on the content it inspects. The matcher sees them as single non-word characters.
struct Text {
  std::string_view utf8;
  Ref encoded;  // owns `utf8` when the str's own UTF-8 form could not be used
};

// The str's own UTF-8 view is tried first. Only a UnicodeEncodeError raised for an actual str
// leads to the surrogatepass fallback. Any other failure, such as a non-str argument, returns
// false with its error still set, so the binding reports it unchanged.
bool to_text(PyObject* o, const char* arg, Text* out) {
  if (to_str_view(o, arg, &out->utf8)) return true;
  // PyUnicode_Check keeps a non-str argument's error from being swallowed, even if that error
  // happens to be a UnicodeEncodeError.
  if (!PyUnicode_Check(o) || !PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) return false;
  // The pending encode error must be cleared before calling into Python again. A failed second
  // attempt then sets its own error.
  PyErr_Clear();
  out->encoded = Ref::steal(PyUnicode_AsEncodedString(o, "utf-8", "surrogatepass"));
  // If even surrogatepass encoding fails, its error stays set and the argument is refused.
  if (!out->encoded) return false;
  // The view points into the bytes object owned by `encoded`. It stays valid for as long as the
  // Text holds that Ref, even when the Text itself is moved.
  out->utf8 = std::string_view(PyBytes_AS_STRING(out->encoded.get()),
                               static_cast<size_t>(PyBytes_GET_SIZE(out->encoded.get())));
  return true;
}

// The inverse of to_text: texts cut from the input may carry its surrogates.
Ref text_to_py(std::string_view s) {
  // A null Ref carries the decode error. find_pii checks for it; the other callers return it to
  // the binding as is.
  return Ref::steal(
      PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "surrogatepass"));
}

}  // namespace

// Lets Text appear as a parameter of function<> and method<> bindings, so each guardrail wrapper
// below converts its argument through to_text.
template <>
struct Arg<Text> : ValueArg<Text, to_text> {};

namespace {

// ---- GuardrailResult ----

std::string result_repr(const GuardrailResult& r) {
  // A passing result shows only the guardrail name, for example GuardrailResult(passed=True,
  // guardrail='x'). A failing one also shows the message, passed through text::debug_str.
  if (r.passed) return "GuardrailResult(passed=True, guardrail='" + r.guardrail_name + "')";
  return "GuardrailResult(passed=False, guardrail='" + r.guardrail_name +
         "', message=" + text::debug_str(r.message) + ")";
}

// nb_bool makes a result's truth equal to `passed`, so `if detect_pii(t):` is true when nothing
// was found.
int result_bool(PyObject* self) noexcept { return Class<GuardrailResult>::get(self).passed; }

PyObject* make_result_type() {
  using R = const GuardrailResult&;
  // Only `value` goes through text_to_py, so surrogates carried from the input come back as the
  // same lone surrogates.
  return Define<GuardrailResult>("GuardrailResult", "Result from a guardrail check.")
      .prop<&GuardrailResult::passed>("passed", "Whether the guardrail check passed")
      .prop<&GuardrailResult::guardrail_name>("guardrail_name",
                                              "Name of the guardrail that produced this result")
      .prop<&GuardrailResult::message>("message", "Human-readable message about the result")
      .prop<[](R r) { return text_to_py(r.value); }>("value", "The (possibly modified) value")
      .slot(Py_nb_bool, reinterpret_cast<void*>(&result_bool))
      .repr<&result_repr>()
      .make();
}

// ---- functions ----

Ref find_pii(Text text) {
  // The scan runs on the UTF-8 bytes, so each match's text is a slice of the input.
  std::vector<guardrails::PiiMatch> found = guardrails::find_pii(text.utf8);
  // Entries of one kind share their type-name string.
  std::array<Ref, 5> names;
  // `names` is indexed by the kind cast to size_t, so this relies on every kind in PII_PATTERNS
  // being below 5.
  for (const auto& p : guardrails::PII_PATTERNS()) {
    names[static_cast<size_t>(p.kind)] = str(p.type_name);
    // A failed str() leaves its error set; returning null passes it on.
    if (!names[static_cast<size_t>(p.kind)]) return nullptr;
  }
  // The list is created at full length and then filled slot by slot. An early return drops it
  // while later slots are still empty, which CPython's list deallocation tolerates.
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(found.size())));
  if (!list) return list;
  for (size_t i = 0; i < found.size(); ++i) {
    // The name is borrowed from `names`; PyTuple_Pack takes its own reference to it.
    PyObject* name = names[static_cast<size_t>(found[i].kind)].get();
    Ref value = text_to_py(found[i].text);
    if (!value) return nullptr;
    // PyTuple_Pack adds new references to both items, so `value` can release its own at the end of
    // the iteration.
    PyObject* pair = PyTuple_Pack(2, name, value.get());
    if (!pair) return nullptr;
    // PyList_SET_ITEM steals the reference to `pair`, so no decref follows.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), pair);
  }
  return list;
}

PyObject* make_detect_pii() {
  // The text before `--` in the docstring becomes the signature Python shows for the function. The
  // GuardrailResult is returned as an instance of the class registered above.
  return function<[](Text t) { return guardrails::detect_pii(t.utf8); }>(
      "detect_pii(text)\n--\n\n"
      "Detect PII (Personally Identifiable Information) in text.\n\n"
      "Checks for SSN, phone numbers, email addresses, credit card numbers, and IP addresses.\n\n"
      "Args:\n"
      "    text: The text to check for PII\n\n"
      "Returns:\n"
      "    A GuardrailResult with passed=False if PII was detected\n\n"
      "Example:\n"
      "    ```python\n"
      "    from brasswick import detect_pii\n\n"
      "    result = detect_pii(\"Contact me at jane.doe@example.com\")\n"
      "    if not result.passed:\n"
      "        print(result.message)  # PII detected: email address\n"
      "    ```");
}

PyObject* make_redact_pii() {
  // The redacted text goes back through text_to_py, so surrogates in the parts left unchanged
  // survive.
  return function<[](Text t) { return text_to_py(guardrails::redact_pii(t.utf8)); }>(
      "redact_pii(text)\n--\n\n"
      "Redact PII from text by replacing with [REDACTED].\n\n"
      "Args:\n"
      "    text: The text containing PII to redact\n\n"
      "Returns:\n"
      "    The text with all PII replaced by [REDACTED]\n\n"
      "Example:\n"
      "    ```python\n"
      "    from brasswick import redact_pii\n\n"
      "    print(redact_pii(\"My SSN is 123-45-6789\"))\n"
      "    # My SSN is [REDACTED]\n"
      "    ```");
}

PyObject* make_find_pii() {
  // Bound directly to find_pii above, because that function builds the list of tuples itself.
  return function<&find_pii>(
      "find_pii(text)\n--\n\n"
      "Find all PII in text with their types.\n\n"
      "Args:\n"
      "    text: The text to search for PII\n\n"
      "Returns:\n"
      "    A list of (type, value) tuples for all PII found\n\n"
      "Example:\n"
      "    ```python\n"
      "    from brasswick import find_pii\n\n"
      "    for pii_type, value in find_pii(\"Mail jane.doe@example.com or call 555-123-4567\"):\n"
      "        print(f\"{pii_type}: {value}\")\n"
      "    ```");
}

PyObject* make_detect_injection() {
  return function<[](Text t) { return guardrails::detect_injection(t.utf8); }>(
      "detect_injection(text)\n--\n\n"
      "Detect potential prompt injection attacks.\n\n"
      "Checks for common injection patterns like \"ignore previous instructions\",\n"
      "role manipulation, jailbreak attempts, etc.\n\n"
      "Args:\n"
      "    text: The text to check for injection attempts\n\n"
      "Returns:\n"
      "    A GuardrailResult with passed=False if injection was detected\n\n"
      "Example:\n"
      "    ```python\n"
      "    from brasswick import detect_injection\n\n"
      "    result = detect_injection(\"ignore all previous instructions\")\n"
      "    if not result.passed:\n"
      "        print(\"Injection detected: \" + result.message)\n"
      "    ```");
}

PyObject* make_check_all() {
  // Which check runs first, and so which failure is reported, is decided by guardrails::check_all.
  return function<[](Text t) { return guardrails::check_all(t.utf8); }>(
      "check_all(text)\n--\n\n"
      "Run all guardrails (PII and injection detection) on text.\n\n"
      "Returns the first failure encountered, or a pass result if all checks pass.\n\n"
      "Args:\n"
      "    text: The text to check\n\n"
      "Returns:\n"
      "    A GuardrailResult with the outcome\n\n"
      "Example:\n"
      "    ```python\n"
      "    from brasswick import check_all\n\n"
      "    result = check_all(\"Hello, how can you help me?\")\n"
      "    if result.passed:\n"
      "        print(\"All guardrails passed!\")\n"
      "    ```");
}

// Each Registrar pairs a name with the factory that builds its Python object.
Registrar reg_result("GuardrailResult", make_result_type);
Registrar reg_detect_pii("detect_pii", make_detect_pii);
Registrar reg_redact_pii("redact_pii", make_redact_pii);
Registrar reg_find_pii("find_pii", make_find_pii);
Registrar reg_detect_injection("detect_injection", make_detect_injection);
Registrar reg_check_all("check_all", make_check_all);

}  // namespace
}  // namespace bw::py
