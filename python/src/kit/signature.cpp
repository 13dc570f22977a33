/*
 * Turns the text signature at the head of a docstring into a Signature that lives for the process.
 * The parameter list is the text between the first "(" and the first ")\n--\n\n", split at commas
 * that are outside quotes. A leading $self, $cls or $type is a marker, as are one "/" and one "*";
 * every other item is a name with an optional literal default. Any fault sets SystemError and
 * yields nullptr.
 */
#include "kit/signature.h"

#include <cstdlib>
#include <deque>
#include <string_view>

#include "text/ascii.h"

namespace bw::py {
namespace {

// A new reference for a default literal, or nullptr (no exception) when unsupported.
PyObject* literal(std::string_view t) {
  if (t == "None") Py_RETURN_NONE;
  if (t == "True") Py_RETURN_TRUE;
  if (t == "False") Py_RETURN_FALSE;
  // A quoted default must open and close with the same quote character. A body holding a backslash
  // is refused, so escapes are never interpreted.
  if (t.size() >= 2 && (t.front() == '\'' || t.front() == '"') && t.back() == t.front()) {
    std::string_view body = t.substr(1, t.size() - 2);
    if (body.find('\\') != std::string_view::npos) return nullptr;
    return PyUnicode_FromStringAndSize(body.data(), static_cast<Py_ssize_t>(body.size()));
  }
  std::string text(t);
  char* end = nullptr;
  // Text without '.', 'e' or 'E' must be a whole integer: "-3" gives -3, while "1e3" goes to
  // strtod and gives 1000.0. Empty text or trailing characters give nullptr.
  if (text.find_first_of(".eE") == std::string::npos) {
    long long v = std::strtoll(text.c_str(), &end, 10);
    if (!text.empty() && *end == '\0') return PyLong_FromLongLong(v);
    return nullptr;
  }
  double d = std::strtod(text.c_str(), &end);
  if (!text.empty() && *end == '\0') return PyFloat_FromDouble(d);
  return nullptr;
}

std::nullptr_t fail(const char* doc, const char* why) {
  PyErr_Format(PyExc_SystemError, "brasswick: bad text signature (%s) in docstring: %.80s", why,
               doc ? doc : "<null>");
  return nullptr;
}

}  // namespace

const Signature* parse_signature(const char* doc) {
  // Declarations live for the process, like the types that use them.
  static std::deque<Signature> all;
  if (!doc) return fail(doc, "no docstring");
  std::string_view d(doc);
  size_t open = d.find('(');
  size_t close = d.find(")\n--\n\n");
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    return fail(doc, "missing \"name(...)\\n--\\n\\n\"");
  }
  Signature sig;
  sig.name = std::string(text::trim_ascii(d.substr(0, open)));
  if (sig.name.empty()) return fail(doc, "no name");
  std::string_view list = d.substr(open + 1, close - open - 1);
  bool seen_default = false;
  bool seen_slash = false;
  size_t index = 0;
  while (!text::trim_ascii(list).empty()) {
    // Split at the next comma outside quotes.
    size_t cut = 0;
    char quote = 0;
    for (; cut < list.size(); ++cut) {
      char c = list[cut];
      if (quote) {
        if (c == quote) quote = 0;
      } else if (c == '\'' || c == '"') {
        quote = c;
      } else if (c == ',') {
        break;
      }
    }
    std::string_view item = text::trim_ascii(list.substr(0, cut));
    list = cut < list.size() ? list.substr(cut + 1) : std::string_view();
    // index counts every item, so a self marker is recognised only as the very first one.
    if (index++ == 0 && (item == "$self" || item == "$cls" || item == "$type")) {
      sig.has_self = true;
      continue;
    }
    if (item == "/" && !seen_slash) {
      seen_slash = true;
      sig.positional_only = sig.params.size();
      continue;
    }
    if (item == "*" && sig.positional == SIZE_MAX) {
      sig.positional = sig.params.size();
      continue;
    }
    // This is also reached by a second "/" or "*", and by forms such as "*args" or "**kw".
    if (item.empty() || item[0] == '*' || item[0] == '/' || item[0] == '$') {
      return fail(doc, "unsupported parameter form");
    }
    size_t eq = item.find('=');
    std::string_view name = text::trim_ascii(item.substr(0, eq));
    PyObject* def = nullptr;
    if (eq != std::string_view::npos) {
      def = literal(text::trim_ascii(item.substr(eq + 1)));
      if (!def) {
        if (PyErr_Occurred()) return nullptr;
        return fail(doc, "unsupported default value");
      }
      seen_default = true;
    } else if (seen_default || sig.positional != SIZE_MAX) {
      return fail(doc, "required parameter after a default");
    } else {
      ++sig.required;
    }
    sig.params.emplace_back(name);
    sig.defaults.push_back(def);
  }
  Signature& kept = all.emplace_back(std::move(sig));
  // cparams is filled only after the move into the deque, so its pointers refer to the stored
  // strings and not to the moved-from local's.
  for (const auto& p : kept.params) kept.cparams.push_back(p.c_str());
  return &kept;
}

}  // namespace bw::py
