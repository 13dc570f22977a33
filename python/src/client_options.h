// The keyword-only request options of the chat methods (complete, complete_stream,
// complete_with_retry on both clients): checked and put into the request before anything is
// sent, so a bad value raises at the call and never costs a round trip.
#pragma once

#include <Python.h>

#include "types/chat.h"

namespace bw::py {

// Borrowed arguments as the method received them; None or nullptr means "not given".
struct ChatOptions {
  PyObject* metadata = nullptr;
  PyObject* tools = nullptr;
  PyObject* tool_choice = nullptr;
  PyObject* parallel_tool_calls = nullptr;
  PyObject* response_format = nullptr;
  PyObject* seed = nullptr;
  PyObject* stop = nullptr;
  PyObject* top_p = nullptr;
  PyObject* presence_penalty = nullptr;
  PyObject* frequency_penalty = nullptr;
  PyObject* user = nullptr;
  PyObject* logprobs = nullptr;
  PyObject* top_logprobs = nullptr;
  PyObject* extra_headers = nullptr;
  PyObject* extra_body = nullptr;
  PyObject* stream_options = nullptr;  // streams only
};

// Fills `request` from `options`. False with TypeError, ValueError or OverflowError naming
// the parameter (the first bad one, in the order above).
bool apply_options(const ChatOptions& options, ChatCompletionRequest* request);

}  // namespace bw::py

// The parameter lists the chat methods share, after `metadata`: the implementations take
// them in this order and their text signatures name them in the same order.
#define BW_CHAT_OPTION_PARAMS                                                                  \
  PyObject *tools, PyObject *tool_choice, PyObject *parallel_tool_calls,                       \
      PyObject *response_format, PyObject *seed, PyObject *stop, PyObject *top_p,              \
      PyObject *presence_penalty, PyObject *frequency_penalty, PyObject *user,                 \
      PyObject *logprobs, PyObject *top_logprobs, PyObject *extra_headers, PyObject *extra_body
#define BW_CHAT_OPTIONS(metadata_arg, stream_options_arg)                                      \
  ::bw::py::ChatOptions {                                                                      \
    metadata_arg, tools, tool_choice, parallel_tool_calls, response_format, seed, stop, top_p, \
        presence_penalty, frequency_penalty, user, logprobs, top_logprobs, extra_headers,      \
        extra_body, stream_options_arg                                                         \
  }
#define BW_CHAT_OPTION_SIG                                                                     \
  "tools=None, tool_choice=None, parallel_tool_calls=None, response_format=None, seed=None, "  \
  "stop=None, top_p=None, presence_penalty=None, frequency_penalty=None, user=None, "          \
  "logprobs=None, top_logprobs=None, extra_headers=None, extra_body=None"
