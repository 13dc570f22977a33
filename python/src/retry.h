// Retried completions: the RetryConfig class and complete_with_retry on both clients.
//
// The methods are added to WickClient and AsyncWickClient from retry.cpp (through
// ClientMethod); the functions are declared here for callers that build their own tables.
#pragma once

#include "client/async_client.h"
#include "kit/ref.h"

namespace bw::py {

// complete_with_retry(messages, retry_config=None, model=None, temperature=None,
// max_tokens=None), blocking: waits with the GIL released; Ctrl-C stops the loop.
PyObject* complete_with_retry(const AsyncWickClient& client, PyObject* const* args,
                              Py_ssize_t nargs, PyObject* kwnames);
// The same as an awaitable; cancelling it stops the loop during a request or a wait.
PyObject* async_complete_with_retry(const AsyncWickClient& client, PyObject* const* args,
                                    Py_ssize_t nargs, PyObject* kwnames);

}  // namespace bw::py
