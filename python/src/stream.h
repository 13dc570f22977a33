// Streamed completions: the CompletionStream class and AsyncWickClient.complete_stream.
//
// complete_stream is added to AsyncWickClient from stream.cpp (through ClientMethod), so
// client.cpp needs no change; the function is declared here for callers that build their
// own method tables.
#pragma once

#include "client/async_client.h"
#include "kit/ref.h"

namespace bw::py {

// complete_stream(messages, model=None, temperature=None, max_tokens=None): converts the
// arguments as complete() does and returns a future of a CompletionStream that resolves
// once the response headers have arrived with a success status.
PyObject* async_complete_stream(const AsyncWickClient& client, PyObject* const* args,
                                Py_ssize_t nargs, PyObject* kwnames);

}  // namespace bw::py
