// The module's interned Python strings: dict keys and attribute names, made once.
//
// Add a name to BW_NAMES and use it as `names().role`. The table is built on first use, with
// the GIL held, and lives for the process.
#pragma once

#include "kit/ref.h"

#define BW_NAMES(X)                                                                          \
  X(role) X(content) X(id) X(object) X(created) X(model) X(choices) X(index) X(message)      \
  X(finish_reason) X(usage) X(prompt_tokens) X(completion_tokens) X(total_tokens) X(data)    \
  X(embedding) X(owned_by) X(function) X(name) X(arguments) X(type) X(delta) X(done)         \
  X(result) X(create_future) X(_asyncio_future_blocking) X(_brasswick_channel) X(cancelled)  \
  X(set_result) X(set_exception) X(add_done_callback) X(call_soon_threadsafe) X(add_reader)  \
  X(remove_reader) X(description) X(properties) X(required) X(parameters) X(tool_calls)     \
  X(call_later) X(remove_done_callback) X(_brasswick_sockets)

namespace bw::py {

struct Names {
#define BW_NAME_FIELD(n) PyObject* n;
  BW_NAMES(BW_NAME_FIELD)
#undef BW_NAME_FIELD
};

// Borrowed references; never null once built (a failed build is a fatal error at first use).
const Names& names();

}  // namespace bw::py
