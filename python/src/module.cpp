// Module entry: creates `brasswick` and adds every class and function in a fixed order.
#include "kit/errors.h"
#include "kit/gil.h"
#include "kit/log_forward.h"
#include "kit/ref.h"
#include "kit/registry.h"

namespace {

// The public surface, in registration order. Entries whose subsystem is not built into this
// binary are skipped.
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

PyModuleDef g_module = {
    PyModuleDef_HEAD_INIT,
    "brasswick",
    "Brasswick - High-performance bindings for LLM completions",
    -1,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit_brasswick() {
  using namespace bw::py;
  return guard([]() -> PyObject* {
    // Types and caches are process-wide: only the main interpreter may load the module.
    if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
      PyErr_SetString(PyExc_ImportError,
                      "brasswick does not support sub-interpreters; import it in the main "
                      "interpreter");
      return nullptr;
    }
    Ref m = Ref::steal(PyModule_Create(&g_module));
    if (!m || !install_exit_hook()) return nullptr;
    install_log_forwarding();
    for (const char* name : kOrder) {
      Factory f = find_factory(name);
      if (!f) continue;
      PyObject* obj = f();
      if (!obj || PyModule_AddObject(m.get(), name, obj) < 0) {
        Py_XDECREF(obj);
        return nullptr;
      }
    }
    return m.release();
  });
}
