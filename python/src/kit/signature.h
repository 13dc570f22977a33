// Text signatures read from docstrings.
//
// A method is declared once, by its docstring: "name($self, a, b=None)\n--\n\n...". The kit
// reads the name, whether it takes self, the parameter names and the default values from that
// text, so the argument parser, the error messages and `inspect.signature` can never disagree.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kit/ref.h"

namespace bw::py {

struct Signature {
  std::string name;
  bool has_self = false;
  std::vector<std::string> params;
  std::vector<const char*> cparams;  // views of params, for the parser
  // One per parameter: the default's value (owned, immortal for the process) or nullptr when
  // the parameter is required.
  std::vector<PyObject*> defaults;
  size_t required = 0;  // required parameters come first
  size_t positional_only = 0;  // the first ones, before a "/"
  size_t positional = SIZE_MAX;  // parameters from this index on follow a "*": keyword-only

  size_t size() const { return params.size(); }
};

// Parses the signature at the start of `doc`. Supported defaults: None, True, False, integers,
// floats and quoted strings; a "/" makes the parameters before it positional-only and a "*"
// those after it keyword-only. Returns nullptr with SystemError set when the text is malformed:
// a declaration fault, reported at import. The result lives for the process.
const Signature* parse_signature(const char* doc);

}  // namespace bw::py
