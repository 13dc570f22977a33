// Intent, IntentRoute, CommonIntents, IntentRouter, RoutingDecision, OrchestrationStrategy,
// OrchestratorConfig and OrchestrationResult.
#include "kit/def.h"
#include "kit/registry.h"
#include "orchestration/intent.h"
#include "orchestration/orchestrator.h"

namespace bw::py {
namespace {

namespace orch = bw::orchestration;
using orch::Intent;
using orch::IntentRoute;
using orch::IntentRouter;
using orch::OrchestrationResult;
using orch::OrchestrationStrategy;
using orch::OrchestratorConfig;
using orch::RoutingDecision;

// Builders copy the receiver, so the Python object they were called on never changes.
template <class T, class F>
T with(const T& v, F&& change) {
  // Copying first is what makes every builder return a new object: route.pattern("p") leaves route
  // with its old patterns and returns the changed copy, so Python callers must chain calls or
  // reassign the result.
  T copy = v;
  change(copy);
  return copy;
}

// ---- Intent ----

PyObject* make_intent_type() {
  // The confidence field is exposed as the property confidence_score because the name confidence
  // is already taken by the setter method below, and one Python attribute cannot be both.
  return Define<Intent>("Intent",
                        "Intent(name, input)\n--\n\nIntent classification result.\n\n"
                        "Represents a classified user intent with confidence score.")
      .init<[](std::string name, std::string input) {
        // Only the name and the input come from Python; confidence and metadata start as
        // Intent::make leaves them until the builders below change a copy.
        return Intent::make(std::move(name), std::move(input));
      }>()
      .prop<&Intent::name>("name", "Get the intent name.")
      .prop<&Intent::input>("input", "Get the input text.")
      .prop<&Intent::confidence>("confidence_score", "Get the confidence score.")
      .method<[](const Intent& i, float c) { return with(i, [&](Intent& x) { x.set_confidence(c); }); }>(
          "confidence($self, confidence)\n--\n\nSet confidence level.")
      .method<[](const Intent& i, std::string key, std::string value) {
        // The value arrives as a std::string and is wrapped as a JSON string, so metadata set
        // through this binding is always string-typed.
        return with(i, [&](Intent& x) { x.set_metadata(std::move(key), Json(std::move(value))); });
      }>("metadata($self, key, value)\n--\n\nAdd metadata.")
      .repr<[](const Intent& i) { return orch::repr(i); }>()
      .make();
}

// ---- IntentRoute ----

PyObject* make_route_type() {
  using R = const IntentRoute&;
  // All five builders go through with, so IntentRoute("a").pattern("p").keyword("k") makes two
  // copies and leaves the first object unchanged.
  return Define<IntentRoute>("IntentRoute",
                             "IntentRoute(agent)\n--\n\nRoute definition for intent routing.")
      .init<[](std::string agent) { return IntentRoute(std::move(agent)); }>()
      .method<[](R r, std::string p) { return with(r, [&](IntentRoute& x) { x.pattern(std::move(p)); }); }>(
          "pattern($self, pattern)\n--\n\nAdd a pattern to match.")
      .method<[](R r, std::vector<std::string> ps) { return with(r, [&](IntentRoute& x) { x.patterns(ps); }); }>(
          "patterns($self, patterns)\n--\n\nAdd multiple patterns.")
      .method<[](R r, std::string_view k) { return with(r, [&](IntentRoute& x) { x.keyword(k); }); }>(
          "keyword($self, keyword)\n--\n\nAdd a keyword that boosts confidence.")
      .method<[](R r, std::vector<std::string> ks) { return with(r, [&](IntentRoute& x) { x.keywords(ks); }); }>(
          "keywords($self, keywords)\n--\n\nAdd multiple keywords.")
      .method<[](R r, int32_t p) { return with(r, [&](IntentRoute& x) { x.priority(p); }); }>(
          "priority($self, priority)\n--\n\nSet priority (higher = more important).")
      .prop<[](R r) -> const std::string& { return r.agent(); }>("agent", "Get the agent name.")
      .repr<[](R r) { return orch::repr(r); }>()
      .make();
}

// ---- CommonIntents ----
// Only a namespace for the static builders; no instance is ever made.
struct CommonIntents {};

// Each method forwards straight to the matching orch::common_intents function; the signatures
// carry no $self, so they are called on the class, as in CommonIntents.greeting("agent").
PyObject* make_common_intents_type() {
  namespace ci = orch::common_intents;
  // A short alias so each method line names only the free function it binds.
  return Define<CommonIntents>("CommonIntents", "Common intent patterns builder.")
      .method<&ci::greeting>("greeting(agent)\n--\n\nCreate a route for greeting intents.")
      .method<&ci::question>("question(agent)\n--\n\nCreate a route for question/help intents.")
      .method<&ci::code>("code(agent)\n--\n\nCreate a route for code-related intents.")
      .method<&ci::search>("search(agent)\n--\n\nCreate a route for search intents.")
      .method<&ci::task>("task(agent)\n--\n\nCreate a route for task/action intents.")
      .make();
}

// ---- IntentRouter ----

PyObject* make_router_type() {
  using R = const IntentRouter&;
  // route(), default_agent() and min_confidence() each copy the whole router, including every
  // route added so far, so adding n routes one by one copies 0 + 1 + ... + (n-1) routes;
  // classify_and_route works on the const router and changes nothing.
  return Define<IntentRouter>("IntentRouter",
                              "IntentRouter()\n--\n\nIntent router for directing inputs to agents.")
      .init<[] { return IntentRouter(); }>()
      .method<[](R r, const IntentRoute& route) { return with(r, [&](IntentRouter& x) { x.route(route); }); }>(
          "route($self, route)\n--\n\nAdd a route.")
      .method<[](R r, std::string agent) {
        // The agent string is moved into the copy, not into the receiver, which keeps its old
        // default.
        return with(r, [&](IntentRouter& x) { x.default_agent(std::move(agent)); });
      }>("default_agent($self, agent)\n--\n\nSet the default agent for unmatched intents.")
      .method<[](R r, float c) { return with(r, [&](IntentRouter& x) { x.min_confidence(c); }); }>(
          "min_confidence($self, confidence)\n--\n\nSet minimum confidence threshold.")
      .method<[](R r, std::string_view input) { return r.classify_and_route(input); }>(
          "classify_and_route($self, input)\n--\n\nClassify input and route to an agent.")
      .repr<[](R) { return std::string("IntentRouter()"); }>()
      .make();
}

// ---- RoutingDecision ----

// A list of (agent, confidence) tuples.
Ref alternatives(const RoutingDecision& d) {
  // PyList_New makes a list of the final length with empty slots that the loop fills in order.
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(d.alternatives.size())));
  // An empty Ref means PyList_New failed and the Python exception is already set.
  if (!list) return list;
  for (size_t i = 0; i < d.alternatives.size(); ++i) {
    // Each alternative is a pair of agent name and confidence, turned into one Python tuple.
    const auto& [agent, confidence] = d.alternatives[i];
    Ref name = str(agent);
    // The confidence is widened to double because PyFloat_FromDouble takes a double.
    Ref value = Ref::steal(PyFloat_FromDouble(confidence));
    // Returning here drops the partly filled list; the slots not yet filled are still empty and
    // are not released as objects.
    if (!name || !value) return nullptr;
    // PyTuple_Pack takes its own references to both items, so name and value still release theirs
    // when they leave scope.
    PyObject* pair = PyTuple_Pack(2, name.get(), value.get());
    if (!pair) return nullptr;
    // PyList_SET_ITEM takes over pair's reference and checks no bounds; the loop keeps i below the
    // size the list was made with, so two alternatives fill slots 0 and 1.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), pair);
  }
  // On success the list holds one (agent, confidence) tuple per alternative, in the decision's
  // order.
  return list;
}

// No init is registered here, so RoutingDecision objects reach Python only as results from C++,
// such as classify_and_route.
PyObject* make_decision_type() {
  // Only props and repr are bound, so the Python object can read the decision but has no builders
  // to change it.
  return Define<RoutingDecision>("RoutingDecision", "Routing decision result.")
      .prop<&RoutingDecision::agent>("agent", "Get the target agent.")
      .prop<&RoutingDecision::confidence>("confidence", "Get the confidence score.")
      .prop<&alternatives>("alternatives", "Get alternative agents.")
      .repr<[](const RoutingDecision& d) { return orch::repr(d); }>()
      .make();
}

// ---- OrchestrationStrategy ----

PyObject* make_strategy_type() {
  using S = OrchestrationStrategy;
  // Each enumerator is exposed under the zero-argument signature given in its docstring, such as
  // OrchestrationStrategy.round_robin().
  return Define<S>("OrchestrationStrategy", "Orchestration strategy.")
      .value<S::kIntentBased>("intent_based()\n--\n\nIntent-based routing.")
      .value<S::kRoundRobin>("round_robin()\n--\n\nRound-robin agent selection.")
      .value<S::kFixed>("fixed()\n--\n\nFixed agent selection.")
      .value<S::kAdaptive>("adaptive()\n--\n\nAdaptive selection based on confidence.")
      .repr<[](const S& s) { return orch::repr(s); }>()
      .make();
}

// ---- OrchestratorConfig ----

PyObject* make_config_type() {
  using C = const OrchestratorConfig&;
  using M = OrchestratorConfig&;
  // All five builders copy the config; min_routing_confidence goes through
  // set_min_routing_confidence while the others assign fields directly, so whatever checks that
  // setter makes apply only to that value, and session_ttl_secs is stored as given.
  return Define<OrchestratorConfig>("OrchestratorConfig",
                                    "OrchestratorConfig()\n--\n\nOrchestrator configuration.")
      .init<[] { return OrchestratorConfig(); }>()
      .method<[](C c, const OrchestrationStrategy& s) { return with(c, [&](M x) { x.strategy = s; }); }>(
          "strategy($self, strategy)\n--\n\nSet the orchestration strategy.")
      .method<[](C c, std::string agent) { return with(c, [&](M x) { x.default_agent = std::move(agent); }); }>(
          "default_agent($self, agent)\n--\n\nSet the default agent.")
      .method<[](C c, float v) { return with(c, [&](M x) { x.set_min_routing_confidence(v); }); }>(
          "min_routing_confidence($self, confidence)\n--\n\nSet minimum routing confidence.")
      .method<[](C c, int64_t secs) { return with(c, [&](M x) { x.session_ttl_secs = secs; }); }>(
          "session_ttl_secs($self, secs)\n--\n\nSet session TTL in seconds.")
      .method<[](C c, bool on) { return with(c, [&](M x) { x.maintain_history = on; }); }>(
          "maintain_history($self, maintain)\n--\n\nEnable or disable conversation history.")
      .repr<[](C c) { return orch::repr(c); }>()
      .make();
}

// ---- OrchestrationResult ----

PyObject* make_result_type() {
  // Only props and repr are bound, with no init, so results come from the orchestrator and are
  // read-only from here.
  return Define<OrchestrationResult>("OrchestrationResult", "Result of an orchestration request.")
      .prop<&OrchestrationResult::agent>("agent", "Get the agent that handled the request.")
      .prop<&OrchestrationResult::response>("response", "Get the response message.")
      .prop<&OrchestrationResult::routing>("routing", "Get the routing decision (if any).")
      .prop<&OrchestrationResult::session_id>("session_id", "Get the session ID.")
      .repr<[](const OrchestrationResult& r) { return orch::repr(r); }>()
      .make();
}

// One registrar per class, each pairing the Python name with the factory that builds that type;
// the names match the ones passed to Define.
Registrar reg_intent("Intent", make_intent_type);
Registrar reg_route("IntentRoute", make_route_type);
Registrar reg_common("CommonIntents", make_common_intents_type);
Registrar reg_router("IntentRouter", make_router_type);
Registrar reg_decision("RoutingDecision", make_decision_type);
Registrar reg_strategy("OrchestrationStrategy", make_strategy_type);
Registrar reg_config("OrchestratorConfig", make_config_type);
Registrar reg_result("OrchestrationResult", make_result_type);

}  // namespace
}  // namespace bw::py
