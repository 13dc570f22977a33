// Module entry: creates `brasswick` and adds every class and function in a fixed order.
#include <iterator>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kit/errors.h"
#include "kit/gil.h"
#include "kit/log_forward.h"
#include "kit/ref.h"
#include "kit/registry.h"

namespace {

// The public surface, in registration order: 102 classes and 19 functions. Every subsystem is
// always built: a name missing from the registry fails the import.
constexpr const char* kOrder[] = {
    "WickClient", "AsyncWickClient", "init_otel", "otel_feature_enabled", "CompletionStream",
    "Chunk", "chunk",
    "GuardrailResult", "detect_pii", "redact_pii", "find_pii", "detect_injection", "check_all",
    "RetryConfig", "PyTool", "ToolRegistry", "ToolExecutor", "ToolResult", "create_tool",
    "validate_json_schema",
    "Document", "SearchResult", "SearchOptions", "ListOptions", "KnowledgeStats",
    "LocalKnowledgeBackend", "EmbeddedDocument", "VectorSearchResult", "VectorIndex",
    "cosine_similarity", "dot_product", "euclidean_distance", "normalize",
    "EventType", "Event", "EventBus", "HookEvent", "HookContext", "HookResult", "HookManager",
    "AgentState", "AgentMemory", "AgentConfig", "StepType", "StepResult", "AgentStep",
    "ToolCallingAgent",
    "Intent", "IntentRoute", "CommonIntents", "IntentRouter", "RoutingDecision",
    "SessionMessage", "Session", "SessionStore", "WorkflowStep", "Workflow",
    "OrchestrationStepStatus", "OrchestrationStrategy", "OrchestratorConfig",
    "OrchestrationResult",
    "TransportType", "McpServerConfig", "McpConfig", "McpServerState", "McpStdioServer",
    "McpHttpServer", "McpSseServer",
    "SpanKind", "SpanStatus", "SpanContext", "Span", "Tracer", "MetricValue",
    "MetricsCollector",
    "SummarizationStrategy", "ConversationConfig", "ManagedConversation",
    "CompactingConversation",
    "RiskLevel", "ApprovalStatus", "ApprovalRequest", "ApprovalResult", "TestCase",
    "EvalResult", "SuiteStats", "SuiteResult",
    "ScheduleType", "JobStatus", "OnceSchedule", "IntervalSchedule", "CronSchedule",
    "SkillConfig", "SkillInput", "SkillOutput", "PromptSkill", "get_summarize_skill",
    "get_translate_skill", "get_extract_skill", "get_rewrite_skill", "get_qa_skill",
    "PipelineContext", "PipelineStepOutput", "ImageSize", "ImageQuality", "ImageStyle",
    "ImageResponseFormat", "ImageRequest", "ImageData", "ImageResponse",
    "PromptTemplate", "PromptConfig", "PromptLibrary", "CommonPrompts",
    "AutomationTaskStatus", "AutomationScheduleConfig", "AutomationConfig",
    "AutomationTaskContext", "AutomationTaskOutput", "ExecutionRecord", "AutomationBuilder",
};

constexpr bool all_distinct(std::span<const char* const> names) {
  for (size_t i = 0; i < names.size(); ++i) {
    for (size_t j = i + 1; j < names.size(); ++j) {
      if (std::string_view(names[i]) == names[j]) return false;
    }
  }
  return true;
}
static_assert(std::size(kOrder) == 121);
static_assert(all_distinct(kOrder));

// The registered objects in kOrder, made by the first successful exec and kept for the
// process. The types' C++ side is process-wide (Class<T>::type), so a module executed again
// (after `del sys.modules["brasswick"]`, or by importlib.reload) must hand out these same
// objects: fresh types would leave existing instances failing the new types' checks.
std::vector<std::pair<const char*, PyObject*>>* g_objects = nullptr;

bool make_objects() {
  std::vector<std::pair<const char*, bw::py::Ref>> made;
  for (const char* name : kOrder) {
    bw::py::Factory f = bw::py::find_factory(name);
    if (!f) {
      PyErr_Format(PyExc_SystemError, "brasswick: '%s' is not registered", name);
      return false;
    }
    bw::py::Ref obj = bw::py::Ref::steal(f());
    if (!obj) return false;
    made.emplace_back(name, std::move(obj));
  }
  auto* objects = new std::vector<std::pair<const char*, PyObject*>>();
  objects->reserve(made.size());
  for (auto& [name, obj] : made) objects->emplace_back(name, obj.release());
  g_objects = objects;
  return true;
}

int exec_module(PyObject* m) {
  using namespace bw::py;
  return guard([m]() -> int {
    // Types and caches are process-wide. Isolated sub-interpreters are refused by the
    // multiple-interpreters slot; legacy ones skip that check and are refused here.
    if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
      PyErr_SetString(PyExc_ImportError,
                      "brasswick does not support sub-interpreters; import it in the main "
                      "interpreter");
      return -1;
    }
    // A name registered outside kOrder would otherwise be left out of the module unseen.
    std::string fault = registration_fault(kOrder);
    if (!fault.empty()) {
      PyErr_SetString(PyExc_SystemError, fault.c_str());
      return -1;
    }
    static bool installed = false;
    if (!installed) {
      if (!install_exit_hook()) return -1;
      install_log_forwarding();
      installed = true;
    }
    if (!g_objects && !make_objects()) return -1;
    for (const auto& [name, obj] : *g_objects) {
      if (PyModule_AddObjectRef(m, name, obj) < 0) return -1;
    }
    return 0;
  });
}

PyModuleDef_Slot g_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
    {0, nullptr},
};

PyModuleDef g_module = {
    PyModuleDef_HEAD_INIT,
    "brasswick",
    "Brasswick - High-performance bindings for LLM completions",
    0,
    nullptr,
    g_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit_brasswick() { return PyModuleDef_Init(&g_module); }
