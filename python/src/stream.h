// Streamed completions: the CompletionStream class and the awaitable that opens one.
#pragma once

#include "client/async_client.h"
#include "kit/ref.h"

namespace bw::py {

// A future (new reference) of a CompletionStream that resolves once the response headers have
// arrived with a success status; the request is sent with `client`.
PyObject* open_stream(const AsyncWickClient& client, ChatCompletionRequest request);

}  // namespace bw::py
