import sys
import types

import pytest

import brasswick
from child import module_env, run_python

# The module's whole surface in registration order; "()" marks a function.
REGISTRATION_ORDER = """
    WickClient AsyncWickClient init_otel() otel_feature_enabled() CompletionStream Chunk chunk()
    GuardrailResult detect_pii() redact_pii() find_pii() detect_injection() check_all()
    RetryConfig PyTool ToolRegistry ToolExecutor ToolResult create_tool() validate_json_schema()
    Document SearchResult SearchOptions ListOptions KnowledgeStats LocalKnowledgeBackend
    EmbeddedDocument VectorSearchResult VectorIndex cosine_similarity() dot_product()
    euclidean_distance() normalize()
    EventType Event EventBus HookEvent HookContext HookResult HookManager
    AgentState AgentMemory AgentConfig StepType StepResult AgentStep ToolCallingAgent
    Intent IntentRoute CommonIntents IntentRouter RoutingDecision SessionMessage Session
    SessionStore WorkflowStep Workflow OrchestrationStepStatus OrchestrationStrategy
    OrchestratorConfig OrchestrationResult
    TransportType McpServerConfig McpConfig McpServerState McpStdioServer McpHttpServer
    McpSseServer
    SpanKind SpanStatus SpanContext Span Tracer MetricValue MetricsCollector
    SummarizationStrategy ConversationConfig ManagedConversation CompactingConversation
    RiskLevel ApprovalStatus ApprovalRequest ApprovalResult TestCase EvalResult SuiteStats
    SuiteResult
    ScheduleType JobStatus OnceSchedule IntervalSchedule CronSchedule
    SkillConfig SkillInput SkillOutput PromptSkill get_summarize_skill() get_translate_skill()
    get_extract_skill() get_rewrite_skill() get_qa_skill()
    PipelineContext PipelineStepOutput ImageSize ImageQuality ImageStyle ImageResponseFormat
    ImageRequest ImageData ImageResponse
    PromptTemplate PromptConfig PromptLibrary CommonPrompts
    AutomationTaskStatus AutomationScheduleConfig AutomationConfig AutomationTaskContext
    AutomationTaskOutput ExecutionRecord AutomationBuilder
""".split()
FUNCTIONS = {n[:-2] for n in REGISTRATION_ORDER if n.endswith("()")}
NAMES = [n.removesuffix("()") for n in REGISTRATION_ORDER]
# What the import machinery sets on every extension module.
STANDARD_ATTRIBUTES = {"__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__"}


def run_child(code, **env):
    """Runs `code` in a fresh interpreter; returns its standard output."""
    proc = run_python(code=code, env=module_env(**env))
    assert proc.returncode == 0, proc.stderr
    return proc.stdout


class TestSurface:
    def test_order_list_is_complete(self):
        assert len(NAMES) == len(set(NAMES)) == 121
        assert len(FUNCTIONS) == 19

    def test_module_registers_exactly_the_surface_in_order(self):
        public = [n for n in vars(brasswick) if not n.startswith("_")]
        assert public == NAMES
        for name in public:
            obj = getattr(brasswick, name)
            if name in FUNCTIONS:
                assert isinstance(obj, types.BuiltinFunctionType), name
                assert obj.__module__ == "brasswick"
            else:
                assert isinstance(obj, type), name
                assert obj.__module__ == "brasswick"

    def test_no_other_module_attributes(self):
        dunders = {n for n in vars(brasswick) if n.startswith("_")}
        assert dunders <= STANDARD_ATTRIBUTES
        assert brasswick.__doc__ == "Brasswick - High-performance bindings for LLM completions"

    def test_fresh_interpreter_registers_every_name_in_order(self):
        # The import checks the registry against the fixed order in every build type.
        out = run_child(
            """
            import brasswick
            print(" ".join(n for n in vars(brasswick) if not n.startswith("_")))
            """
        )
        assert out.split() == [n for n in vars(brasswick) if not n.startswith("_")]


class TestInterpreters:
    SUBINTERPRETER_IMPORT = """
        if {main_first}:
            import brasswick
        code = '''
        try:
            import brasswick
        except ImportError as e:
            print("ImportError:", e, flush=True)
        else:
            print("imported", flush=True)
        '''
        if {legacy}:
            import _testcapi
            _testcapi.run_in_subinterp(code)
        else:
            import _xxsubinterpreters as interpreters
            interp = interpreters.create()
            interpreters.run_string(interp, code)
            interpreters.destroy(interp)
        import brasswick
        m = brasswick.HookManager()
        m.register("h", lambda c: None)
        print("main:", m.run(brasswick.HookContext(brasswick.HookEvent.before_tool_call())),
              m.hook_names(), flush=True)
        """

    @pytest.mark.parametrize("main_first", [False, True], ids=["fresh", "after_main"])
    @pytest.mark.parametrize("legacy", [False, True], ids=["isolated", "legacy"])
    def test_subinterpreter_import_fails(self, main_first, legacy):
        pytest.importorskip("_testcapi" if legacy else "_xxsubinterpreters")
        out = run_child(self.SUBINTERPRETER_IMPORT.format(main_first=main_first, legacy=legacy))
        sub, main = out.splitlines()
        assert sub.startswith("ImportError: ")
        assert "brasswick" in sub
        assert main == "main: HookResult::Continue ['h']"

    def test_executing_the_module_again_reuses_its_objects(self):
        out = run_child(
            """
            import importlib, sys
            import brasswick as first
            ctx = first.HookContext(first.HookEvent.before_tool_call())
            del sys.modules["brasswick"]
            import brasswick as second
            importlib.reload(second)
            public = [n for n in vars(first) if not n.startswith("_")]
            print(second is not first,
                  public == [n for n in vars(second) if not n.startswith("_")],
                  all(getattr(first, n) is getattr(second, n) for n in public),
                  second.HookManager().run(ctx))
            """
        )
        assert out.split() == ["True", "True", "True", "HookResult::Continue"]
