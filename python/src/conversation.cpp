// SummarizationStrategy, ConversationConfig, ManagedConversation and CompactingConversation.
#include <string>
#include <utility>
#include <vector>

#include "conversation/compacting.h"
#include "conversation/config.h"
#include "conversation/managed.h"
#include "kit/def.h"
#include "kit/names.h"
#include "kit/registry.h"

namespace bw::py {
namespace {

// [{"role": ..., "content": str or None}, ...]
PyObject* messages_to_py(const std::vector<Message>& messages) {
  // Sizes the list to its final length up front so each slot can be filled in place with
  // PyList_SET_ITEM; if a later step fails, the Ref drops the list together with whatever slots
  // were already filled.
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(messages.size())));
  if (!list) return nullptr;
  for (size_t i = 0; i < messages.size(); ++i) {
    Ref d = Ref::steal(PyDict_New());
    // Each message becomes a fresh dict with exactly two keys, role and content. The chain of ||
    // stops at the first failure, and returning nullptr lets the Refs drop both the partly built
    // dict and the list.
    if (!d || !put(d.get(), names().role, to_py(messages[i].role)) ||
        !put(d.get(), names().content, to_py(messages[i].content))) {
      return nullptr;
    }
    // PyList_SET_ITEM takes over the reference and has no failure path, so the dict is released
    // into the list. The index always lies below the size given to PyList_New; for example, three
    // messages fill slots 0, 1 and 2.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), d.release());
  }
  // Hands the caller the new reference; the Ref no longer owns it.
  return list.release();
}

// Defines the four strategy values, one per constructor-style docstring. The repr wraps
// variant_name in the class name, so every value prints as SummarizationStrategy(<its variant
// name>).
PyObject* make_strategy_type() {
  using S = SummarizationStrategy;
  return Define<S>("SummarizationStrategy", "Summarization strategy for compacting conversations.")
      .value<S::kKeepRecent>("keep_recent()\n--\n\nKeep only recent messages.")
      .value<S::kSummarize>("summarize()\n--\n\nSummarize older messages.")
      .value<S::kChunkedSummary>(
          "chunked_summary()\n--\n\nSummarize in chunks with multiple levels.")
      .value<S::kPreserveSystem>(
          "preserve_system()\n--\n\nPreserve system messages, summarize user/assistant.")
      .repr<[](S s) { return "SummarizationStrategy(" + std::string(variant_name(s)) + ")"; }>()
      .make();
}

// One setter template serves the three uint64_t fields. The pointer-to-member Field picks which
// field is written, so max_tokens, target_tokens and preserve_recent share this code instead of
// needing three lambdas.
template <auto Field>
void set_field(ConversationConfig& c, uint64_t v) {
  c.*Field = v;
}

PyObject* make_config_type() {
  using C = ConversationConfig;
  // A default-constructed config whose four properties each take a setter. The strategy setter
  // assigns a whole SummarizationStrategy value, and the numeric ones go through set_field.
  return Define<C>("ConversationConfig",
                   "ConversationConfig()\n--\n\nConfiguration for conversation management.")
      .init<[] { return C(); }>()
      .prop<&C::strategy, [](C& c, const SummarizationStrategy& s) { c.strategy = s; }>(
          "strategy", "Get strategy.")
      .prop<&C::max_tokens, &set_field<&C::max_tokens>>("max_tokens", "Get max tokens.")
      .prop<&C::target_tokens, &set_field<&C::target_tokens>>("target_tokens",
                                                                "Get target tokens.")
      .prop<&C::preserve_recent, &set_field<&C::preserve_recent>>("preserve_recent",
                                                                    "Get preserve recent count.")
      .repr<[](const C& c) {
        // Shows only max_tokens and target_tokens; strategy and preserve_recent do not appear in
        // the repr.
        return "ConversationConfig(max_tokens=" + std::to_string(c.max_tokens) +
               ", target_tokens=" + std::to_string(c.target_tokens) + ")";
      }>()
      .make();
}

// M is a mutable reference for the methods that change the conversation, and CM is a const
// reference for the readers. set_system goes through set_system rather than add_message, so the
// system message is kept apart from the messages that len() counts.
PyObject* make_managed_type() {
  using M = ManagedConversation&;
  using CM = const ManagedConversation&;
  return Define<ManagedConversation>("ManagedConversation",
                                     "ManagedConversation()\n--\n\n"
                                     "Managed conversation with token tracking.")
      .init<[] { return ManagedConversation(); }>()
      .method<[](M m, std::string content) { m.set_system(Message::system(std::move(content))); }>(
          "set_system($self, content)\n--\n\nSet the system message.")
      .method<[](M m, std::string content) { m.add_message(Message::user(std::move(content))); }>(
          "add_user_message($self, content)\n--\n\nAdd a user message.")
      .method<[](M m, std::string content) {
        // The assistant text is wrapped by Message::assistant before it is appended, just as user
        // text is wrapped by Message::user.
        m.add_message(Message::assistant(std::move(content)));
      }>("add_assistant_message($self, content)\n--\n\nAdd an assistant message.")
      .method<[](CM m) { return messages_to_py(m.messages()); }>(
          "messages($self)\n--\n\nGet all messages as list of dicts.")
      .method<[](CM m) { return m.estimated_tokens(); }>(
          "estimated_tokens($self)\n--\n\nGet estimated token count.")
      .method<[](CM m) { return m.len(); }>(
          "len($self)\n--\n\nGet message count (excluding system).")
      .method<[](CM m) { return m.is_empty(); }>("is_empty($self)\n--\n\nCheck if empty.")
      .method<[](M m, bool keep_system) { m.clear(keep_system); }>(
          "clear($self, keep_system=False)\n--\n\nClear all messages.")
      .repr<[](CM m) {
        // Reports len(), which excludes the system message, together with estimated_tokens(); the
        // ~ marks the count as an estimate, not an exact number.
        return "ManagedConversation(messages=" + std::to_string(m.len()) +
               ", tokens=~" + std::to_string(m.estimated_tokens()) + ")";
      }>()
      .make();
}

// Wraps CompactingConversation. Whether compaction is due is read from needs_compaction(), and
// compact() runs only when Python calls it.
PyObject* make_compacting_type() {
  using M = CompactingConversation&;
  using CM = const CompactingConversation&;
  return Define<CompactingConversation>("CompactingConversation",
                                        "CompactingConversation(config=None)\n--\n\n"
                                        "Compacting conversation with auto-summarization.")
      .init<[](std::optional<ConversationConfig> config) {
        // A config that is omitted or None falls back to a default ConversationConfig. The
        // optional holds a value, not a reference, so the conversation gets its own config, and
        // later changes to the Python config object do not reach it.
        return CompactingConversation(config.value_or(ConversationConfig()));
      }>()
      .method<[](M m, std::string content) { m.add_message(Message::user(std::move(content))); }>(
          "add_user($self, content)\n--\n\nAdd a user message.")
      .method<[](M m, std::string content) {
        // Same wrapping as add_assistant_message on ManagedConversation, exposed here under the
        // shorter name add_assistant.
        m.add_message(Message::assistant(std::move(content)));
      }>("add_assistant($self, content)\n--\n\nAdd an assistant message.")
      .method<[](CM m) { return messages_to_py(m.messages()); }>(
          "messages($self)\n--\n\nGet messages.")
      .method<[](CM m) { return m.estimated_tokens(); }>(
          "token_count($self)\n--\n\nGet estimated token count.")
      .method<[](CM m) { return m.needs_compaction(); }>(
          "needs_compaction($self)\n--\n\nCheck if compaction is needed.")
      .method<[](M m) { m.compact(); }>(
          "compact($self)\n--\n\nCompact using simple drop-oldest strategy.")
      .repr<[](CM m) {
        // Calls needs_compaction() itself, so the repr shows the same answer that the method would
        // give right now.
        return "CompactingConversation(tokens=~" + std::to_string(m.estimated_tokens()) +
               ", needs_compaction=" + (m.needs_compaction() ? "true" : "false") + ")";
      }>()
      .make();
}

// Each Registrar pairs a Python class name with the factory that builds it. They are
// namespace-scope objects, so they are set up during static initialization.
Registrar reg_strategy("SummarizationStrategy", make_strategy_type);
Registrar reg_config("ConversationConfig", make_config_type);
Registrar reg_managed("ManagedConversation", make_managed_type);
Registrar reg_compacting("CompactingConversation", make_compacting_type);

}  // namespace
}  // namespace bw::py
