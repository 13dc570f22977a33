// Awaitable model calls made on the event loop's own thread.
//
// An awaitable call normally runs on the runtime's I/O workers and reaches the loop through its
// channel (kit/bridge.h): at one call in flight that costs two cross-thread wake-ups per
// request, several times the exchange itself. When the request goes over a plain keep-alive
// connection (transport/direct.h), the loop watches file descriptors and the client's pool has
// an idle connection for it, the loop's thread does the whole exchange instead: it sends the
// request, feeds the answer to the parser once the loop sees the socket ready, and resolves
// the future directly. Anything it cannot finish the same way continues on the runtime into
// the same future (a reused connection the server had closed, a redirect), so the caller sees
// the same results and errors either way. Cancelling the future closes the connection.
#pragma once

#include <functional>
#include <memory>

#include "client/async_client.h"
#include "kit/await.h"

namespace bw::py {

// What a call needs besides its request. Both run on the loop's thread with the GIL held.
struct LoopCall {
  // The Python result from the exchange's outcome: a new reference, or nullptr with the call's
  // exception set.
  std::move_only_function<PyObject*(AsyncWickClient::HttpOutcome)> deliver;
  // The call continued on the runtime with `request`, after `redirects` already followed.
  std::move_only_function<rt::Task<Deliver>(http::Request, http::Redirects)> resend;
};

// The call's future when it is made on the running loop's thread (the request is then taken);
// nullptr with no exception set when it cannot be (`request` is left to the caller), nullptr
// with an exception when there is no running loop or memory ran out.
PyObject* call_on_loop(const http::Client& http, http::Request& request,
                       std::unique_ptr<LoopCall>& call);

// An awaitable call of `client` on the loop's thread where it can be, else on the runtime.
template <class T>
PyObject* await_call(const AsyncWickClient& client, std::expected<http::Request, WickError> request,
                     AsyncWickClient::Result<T> result) {
  if (request) {
    auto call = std::make_unique<LoopCall>(
        LoopCall{[result](AsyncWickClient::HttpOutcome outcome) {
                   return to_py(result(std::move(outcome)));
                 },
                 [client, result](http::Request next, http::Redirects redirects) {
                   return detail::delivering(
                       client.send_call<T>(std::move(next), result, std::move(redirects)));
                 }});
    PyObject* future = call_on_loop(*client.http(), *request, call);
    if (future || PyErr_Occurred()) return future;
  }
  return await_value(client.send_call<T>(std::move(request), result));
}

}  // namespace bw::py
