/*
 * Builds the interned-name table once on first call; any failed intern aborts the process.
 */
#include "kit/names.h"

namespace bw::py {

const Names& names() {
  static const Names table = [] {
    Names n{};
// Each BW_NAMES entry gets the interned str of its own spelling.
#define BW_NAME_INIT(x)                               \
  n.x = PyUnicode_InternFromString(#x);               \
  if (!n.x) Py_FatalError("brasswick: cannot intern " #x);
    BW_NAMES(BW_NAME_INIT)
#undef BW_NAME_INIT
    return n;
  }();
  return table;
}

}  // namespace bw::py
