// WorkflowStep, Workflow, OrchestrationStepStatus, PipelineContext and PipelineStepOutput.
#include <fmt/format.h>

#include "kit/def.h"
#include "kit/registry.h"
#include "pipelines/context.h"
#include "pipelines/workflow.h"

namespace bw::py {
namespace {

using pipelines::PipelineContext;
using pipelines::StepOutput;
using pipelines::StepStatus;
using pipelines::Workflow;
using pipelines::WorkflowStep;

// ---- WorkflowStep ----

// The input is the JSON read from the argument's str(): JSON text gives its value, anything
// else (prose, a dict's single-quoted repr, text that cannot be encoded) gives null.
PyObject* step_input(const WorkflowStep& s, PyObject* input) {
  // PyObject_Str runs the object's __str__, which can raise; that error goes back to Python
  // unchanged. For example, the int 5 gives '5', which parses as the number 5.
  Ref text = Ref::steal(PyObject_Str(input));
  if (!text) return nullptr;
  Py_ssize_t n = 0;
  // The UTF-8 bytes are read directly from the str, with their length, so nothing is copied before
  // parsing.
  const char* data = PyUnicode_AsUTF8AndSize(text.get(), &n);
  if (data) {
    // Because s is const, input leaves the original step unchanged and returns a new Python
    // WorkflowStep.
    return Class<WorkflowStep>::create(
        s.with_input_text(std::string_view(data, static_cast<size_t>(n))));
  }
  // Only an encoding failure, as from a str holding lone surrogates, falls back to a null input;
  // any other error is raised.
  if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) return nullptr;
  PyErr_Clear();
  return Class<WorkflowStep>::create(s.with_input(Json()));
}

std::string step_repr(const WorkflowStep& s) {
  // The fields are printed inside quotes without escaping, so a quote within an ID or name appears
  // as it is.
  return fmt::format("WorkflowStep(id='{}', name='{}', agent='{}')", s.id, s.name, s.agent);
}

PyObject* make_step_type() {
  using S = const WorkflowStep&;
  // Every builder method takes a const step and returns the modified copy, so a chain like
  // step.depends_on('a').condition(c) never changes the step it starts from.
  return Define<WorkflowStep>("WorkflowStep",
                              "WorkflowStep(id, name, agent)\n--\n\nWorkflow step definition.")
      .init<&WorkflowStep::make>()
      .method<[](S s, std::string id) { return s.depends_on(std::move(id)); }>(
          "depends_on($self, step_id)\n--\n\nAdd a dependency on another step.")
      .method<[](S s, std::string c) { return s.condition(std::move(c)); }>(
          "condition($self, condition)\n--\n\nSet a condition for execution.")
      .method<&step_input>("input($self, input)\n--\n\nSet input data.")
      .prop<&WorkflowStep::id>("id", "Get the step ID.")
      .prop<&WorkflowStep::name>("name", "Get the step name.")
      .prop<&WorkflowStep::agent>("agent", "Get the agent name.")
      .repr<&step_repr>()
      .make();
}

// ---- Workflow ----

std::string workflow_repr(const Workflow& w) {
  // The repr shows the number of steps, not their contents.
  return fmt::format("Workflow(id='{}', name='{}', steps={})", w.id, w.name, w.steps.size());
}

PyObject* make_workflow_type() {
  using W = const Workflow&;
  // step, max_parallel and timeout_secs each return a new Workflow, and the one they are called on
  // is left unchanged; max_parallel is bound as size_t and timeout_secs as uint64_t.
  return Define<Workflow>("Workflow", "Workflow(id, name)\n--\n\nWorkflow definition.")
      .init<&Workflow::make>()
      .method<[](W w, const WorkflowStep& s) { return w.step(s); }>(
          "step($self, step)\n--\n\nAdd a step to the workflow.")
      .method<[](W w, size_t max) { return w.with_max_parallel(max); }>(
          "max_parallel($self, max)\n--\n\nSet maximum parallel executions.")
      .method<[](W w, uint64_t secs) { return w.with_timeout_secs(secs); }>(
          "timeout_secs($self, secs)\n--\n\nSet timeout in seconds.")
      .prop<&Workflow::id>("id", "Get the workflow ID.")
      .prop<&Workflow::name>("name", "Get the workflow name.")
      .prop<&Workflow::steps>("steps", "Get the steps.")
      .repr<&workflow_repr>()
      .make();
}

// ---- OrchestrationStepStatus ----

PyObject* make_status_type() {
  // The repr prints "StepStatus::" followed by name_of's text, not the Python class name
  // OrchestrationStepStatus.
  return Define<StepStatus>("OrchestrationStepStatus", "Step execution status.")
      .value<StepStatus::kPending>("pending()\n--\n\nPending status.")
      .value<StepStatus::kRunning>("running()\n--\n\nRunning status.")
      .value<StepStatus::kCompleted>("completed()\n--\n\nCompleted status.")
      .value<StepStatus::kFailed>("failed()\n--\n\nFailed status.")
      .value<StepStatus::kSkipped>("skipped()\n--\n\nSkipped status.")
      .repr<[](StepStatus s) { return fmt::format("StepStatus::{}", name_of(s)); }>()
      .make();
}

// ---- PipelineContext ----

std::string context_repr(const PipelineContext& c) {
  // Only the number of data keys and the number of messages are shown, never the values.
  return fmt::format("PipelineContext(data_keys={}, messages={})", c.data.size(),
                     c.messages.size());
}

PyObject* make_context_type() {
  using C = PipelineContext;
  // Unlike the step and workflow builders, set and set_metadata change this context in place; a
  // repeated key follows the rules of the core set calls.
  return Define<C>("PipelineContext",
                   "PipelineContext()\n--\n\nContext passed through pipeline steps.")
      .init<[] { return PipelineContext(); }>()
      .method<[](C& c, std::string key, Json v) { c.set(std::move(key), std::move(v)); }>(
          "set($self, key, value)\n--\n\nSet a value in the context.")
      .method<[](const C& c, std::string_view key) -> std::optional<Json> {
        // A missing key gives nullopt, which reaches Python as None; a key that is present returns
        // a copy of the stored JSON, so changing the result does not change the context.
        const Json* v = c.get(key);
        if (!v) return std::nullopt;
        return *v;
      }>("get($self, key)\n--\n\nGet a value from the context.")
      .method<[](const C& c, std::string_view key) { return c.get_string(key); }>(
          "get_string($self, key)\n--\n\nGet a string value from the context.")
      .method<[](C& c, std::string key, Json v) { c.set_metadata(std::move(key), std::move(v)); }>(
          "set_metadata($self, key, value)\n--\n\nSet metadata.")
      .repr<&context_repr>()
      .make();
}

// ---- PipelineStepOutput ----

std::string output_repr(const StepOutput& o) {
  // continue_pipeline is printed as lowercase true/false, and the text is quoted without escaping.
  return fmt::format("PipelineStepOutput(text='{}', continue={})", o.text,
                     o.continue_pipeline ? "true" : "false");
}

PyObject* make_output_type() {
  using O = const StepOutput&;
  // stop and with_data act on a const output and return a changed copy, leaving the original as it
  // was.
  return Define<StepOutput>("PipelineStepOutput",
                            "PipelineStepOutput(text)\n--\n\nOutput from a pipeline step.")
      .init<&StepOutput::make>()
      .method<[](O o) { return o.stop(); }>("stop($self)\n--\n\nMark this as a terminal step.")
      .method<[](O o, Json data) { return o.with_data(std::move(data)); }>(
          "with_data($self, data)\n--\n\nSet structured data.")
      .prop<&StepOutput::text>("text", "Get the text.")
      .prop<&StepOutput::data>("data", "Get the structured data.")
      .prop<&StepOutput::continue_pipeline>("continue_pipeline",
                                            "Get whether the pipeline continues.")
      .repr<&output_repr>()
      .make();
}

// reg_status and make_status_type also appear in observability.cpp; because each file has its own
// unnamed namespace, the two do not collide.
Registrar reg_step("WorkflowStep", make_step_type);
Registrar reg_workflow("Workflow", make_workflow_type);
Registrar reg_status("OrchestrationStepStatus", make_status_type);
Registrar reg_context("PipelineContext", make_context_type);
Registrar reg_output("PipelineStepOutput", make_output_type);

}  // namespace
}  // namespace bw::py
