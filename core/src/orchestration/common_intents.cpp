/*
 * Builds ready-made routes for greetings, questions, code, search and tasks, each with fixed
 * patterns and keywords and the default priority. The builder methods return references, so each
 * chain is wrapped in std::move to move the finished temporary into the return value instead of
 * copying it.
 */
#include "orchestration/intent.h"

namespace bw::orchestration::common_intents {

// Keywords are matched as substrings of the lower-cased input, so "hi" also hits inside words such
// as "this" or "which".
IntentRoute greeting(std::string agent) {
  return std::move(IntentRoute(std::move(agent))
                       .patterns({"greeting", "hello", "hi", "hey"})
                       .keywords({"hello", "hi", "hey", "good morning", "good afternoon",
                                  "good evening"}));
}

// "?" works as a keyword because matching is plain substring search, and "who" also hits inside
// "whole".
IntentRoute question(std::string agent) {
  return std::move(
      IntentRoute(std::move(agent))
          .patterns({"question", "help", "ask", "query"})
          .keywords({"what", "how", "why", "when", "where", "who", "?", "help", "explain"}));
}

IntentRoute code(std::string agent) {
  return std::move(IntentRoute(std::move(agent))
                       .patterns({"code", "programming", "development"})
                       .keywords({"code", "function", "class", "bug", "error", "compile", "debug",
                                  "refactor"}));
}

IntentRoute search(std::string agent) {
  return std::move(IntentRoute(std::move(agent))
                       .patterns({"search", "find", "lookup"})
                       .keywords({"search", "find", "look up", "lookup", "query"}));
}

IntentRoute task(std::string agent) {
  return std::move(
      IntentRoute(std::move(agent))
          .patterns({"task", "action", "do", "execute"})
          .keywords({"create", "delete", "update", "add", "remove", "run", "execute"}));
}

}  // namespace bw::orchestration::common_intents
