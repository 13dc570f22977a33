// AutomationTaskStatus, AutomationScheduleConfig, AutomationConfig, AutomationTaskContext,
// AutomationTaskOutput, ExecutionRecord and AutomationBuilder.
#include <fmt/format.h>

#include "automation/types.h"
#include "kit/def.h"
#include "kit/registry.h"

namespace bw::py {
namespace {

using automation::AutomationBuilder;
using automation::AutomationConfig;
using automation::ExecutionRecord;
using automation::ScheduleConfig;
using automation::TaskContext;
using automation::TaskOutput;
using automation::TaskStatus;

// Gives the lowercase words true and false used in the reprs below, for example enabled=false.
const char* lower_bool(bool b) { return b ? "true" : "false"; }

// ---- AutomationTaskStatus ----

template <TaskStatus S>
bool is(TaskStatus s) {
  // One instantiation per status backs each is_* method; cancelled has a constructor but no is_*
  // method here.
  return s == S;
}

PyObject* make_status_type() {
  // The five statuses are offered as zero-argument constructors, and repr prefixes the status name
  // with "TaskStatus::".
  return Define<TaskStatus>("AutomationTaskStatus", "Task status enumeration.")
      .value<TaskStatus::kPending>("pending()\n--\n\nPending status.")
      .value<TaskStatus::kRunning>("running()\n--\n\nRunning status.")
      .value<TaskStatus::kCompleted>("completed()\n--\n\nCompleted status.")
      .value<TaskStatus::kFailed>("failed()\n--\n\nFailed status.")
      .value<TaskStatus::kCancelled>("cancelled()\n--\n\nCancelled status.")
      .method<&is<TaskStatus::kPending>>("is_pending($self)\n--\n\nCheck if pending.")
      .method<&is<TaskStatus::kRunning>>("is_running($self)\n--\n\nCheck if running.")
      .method<&is<TaskStatus::kCompleted>>("is_completed($self)\n--\n\nCheck if completed.")
      .method<&is<TaskStatus::kFailed>>("is_failed($self)\n--\n\nCheck if failed.")
      .repr<[](TaskStatus s) { return fmt::format("TaskStatus::{}", name_of(s)); }>()
      .make();
}

// ---- AutomationScheduleConfig ----

std::string schedule_repr(const ScheduleConfig& s) {
  // Every kind except kOnce returns inside the switch; kOnce breaks out to the final return. For
  // example interval(30) prints "ScheduleConfig::Interval(30s)".
  switch (s.kind) {
    case ScheduleConfig::Kind::kInterval:
      return fmt::format("ScheduleConfig::Interval({}s)", s.seconds);
    case ScheduleConfig::Kind::kCron:
      return fmt::format("ScheduleConfig::Cron('{}')", s.expression);
    case ScheduleConfig::Kind::kOnce:
      break;
  }
  return "ScheduleConfig::Once";
}

PyObject* make_schedule_type() {
  // No init is defined; schedules come from the once, interval and cron methods, which build a
  // ScheduleConfig of the matching kind.
  return Define<ScheduleConfig>("AutomationScheduleConfig", "Schedule configuration.")
      .method<&ScheduleConfig::once>("once()\n--\n\nRun once immediately.")
      .method<&ScheduleConfig::interval>("interval(seconds)\n--\n\nRun at regular intervals.")
      .method<&ScheduleConfig::cron>("cron(expression)\n--\n\nRun on a cron schedule.")
      .repr<&schedule_repr>()
      .make();
}

// ---- AutomationConfig ----

template <auto Field, class V>
AutomationConfig with(const AutomationConfig& c, V value) {
  // Same copy-then-set pattern as the builders of the other records: the receiver is left as it
  // was and the changed copy is returned.
  AutomationConfig out = c;
  out.*Field = std::move(value);
  return out;
}

// Tags are appended, not deduplicated: calling with_tag("a") twice gives tags ["a", "a"].
AutomationConfig with_tag(const AutomationConfig& c, std::string tag) {
  AutomationConfig out = c;
  out.tags.push_back(std::move(tag));
  return out;
}

std::string config_repr(const AutomationConfig& c) {
  // The repr shows only the id, the name and the enabled flag; description, tags, retries and
  // timeout do not appear.
  return fmt::format("AutomationConfig(id='{}', name='{}', enabled={})", c.id, c.name,
                     lower_bool(c.enabled));
}

PyObject* make_config_type() {
  using C = AutomationConfig;
  // init calls C::make with (id, name). The Python name `enabled` is taken by the setter method,
  // so the flag is read back through the is_enabled property.
  return Define<C>("AutomationConfig",
                   "AutomationConfig(id, name)\n--\n\nConfiguration for an automation task.")
      .init<&C::make>()
      .method<&with<&C::description, std::string>>(
          "with_description($self, description)\n--\n\nSet the description.")
      .method<&with_tag>("with_tag($self, tag)\n--\n\nAdd a tag.")
      .method<&with<&C::max_retries, uint32_t>>(
          "with_retries($self, max_retries)\n--\n\nSet max retries.")
      .method<&with<&C::timeout_secs, uint64_t>>(
          "with_timeout($self, timeout_secs)\n--\n\nSet timeout.")
      .method<[](const C& c, const ScheduleConfig& s) { return c.with_schedule(s); }>(
          "with_schedule($self, schedule)\n--\n\nSet the schedule.")
      .method<&with<&C::enabled, bool>>("enabled($self, enabled)\n--\n\nSet enabled status.")
      .prop<&C::id>("id", "Get the ID.")
      .prop<&C::name>("name", "Get the name.")
      .prop<&C::description>("description", "Get the description.")
      .prop<&C::tags>("tags", "Get the tags.")
      .prop<&C::enabled>("is_enabled", "Get whether the task is enabled.")
      .prop<&C::max_retries>("max_retries", "Get the max retries.")
      .prop<&C::timeout_secs>("timeout_secs", "Get the timeout in seconds.")
      .repr<&config_repr>()
      .make();
}

// ---- AutomationTaskContext ----

std::string context_repr(const TaskContext& c) {
  // Only the number of entries in inputs and state is shown, never their values.
  return fmt::format("TaskContext(inputs={}, state={})", c.inputs.size(), c.state.size());
}

PyObject* make_context_type() {
  using C = TaskContext;
  // Inputs and state are separate key/value maps on one context; each setter moves the converted
  // Json in under its key, and each getter reads from its own map only.
  return Define<C>("AutomationTaskContext",
                   "AutomationTaskContext()\n--\n\nContext for task execution.")
      .init<[] { return TaskContext(); }>()
      .method<[](C& c, std::string key, Json v) { c.set_input(std::move(key), std::move(v)); }>(
          "set_input($self, key, value)\n--\n\nSet an input value.")
      .method<[](const C& c, std::string_view key) { return c.get_input(key); }>(
          "get_input($self, key)\n--\n\nGet an input value.")
      .method<[](C& c, std::string key, Json v) { c.set_state(std::move(key), std::move(v)); }>(
          "set_state($self, key, value)\n--\n\nSet a state value.")
      .method<[](const C& c, std::string_view key) { return c.get_state(key); }>(
          "get_state($self, key)\n--\n\nGet a state value.")
      .repr<&context_repr>()
      .make();
}

// ---- AutomationTaskOutput ----

std::string output_repr(const TaskOutput& o) {
  // The message is printed inside single quotes as it stands, so a message that contains a quote
  // prints it unchanged.
  return fmt::format("TaskOutput(success={}, message='{}')", lower_bool(o.success), o.message);
}

PyObject* make_output_type() {
  using O = const TaskOutput&;
  // The ok and failure constructors are exposed as success and failure; because `success` is taken
  // by the constructor, the flag is read through is_success. with_data and with_duration return
  // changed outputs.
  return Define<TaskOutput>("AutomationTaskOutput", "Output from a task execution.")
      .method<&TaskOutput::ok>("success(message)\n--\n\nCreate a successful output.")
      .method<&TaskOutput::failure>("failure(message)\n--\n\nCreate a failed output.")
      .method<[](O o, Json data) { return o.with_data(std::move(data)); }>(
          "with_data($self, data)\n--\n\nSet output data.")
      .method<[](O o, uint64_t ms) { return o.with_duration(ms); }>(
          "with_duration($self, duration_ms)\n--\n\nSet duration.")
      .prop<&TaskOutput::success>("is_success", "Get whether the task succeeded.")
      .prop<&TaskOutput::message>("message", "Get the message.")
      .prop<&TaskOutput::data>("data", "Get the output data.")
      .prop<&TaskOutput::duration_ms>("duration_ms", "Get the duration in milliseconds.")
      .repr<&output_repr>()
      .make();
}

// ---- ExecutionRecord ----

std::string record_repr(const ExecutionRecord& r) {
  // Shows both ids and the status name; the start and end times and the output do not appear.
  return fmt::format("ExecutionRecord(id='{}', task='{}', status={})", r.execution_id, r.task_id,
                     name_of(r.status));
}

PyObject* make_record_type() {
  using R = ExecutionRecord;
  // Every field is a read-only property, and no init is defined.
  return Define<R>("ExecutionRecord", "Record of a task execution.")
      .prop<&R::execution_id>("execution_id", "Get the execution ID.")
      .prop<&R::task_id>("task_id", "Get the task ID.")
      .prop<&R::started_at>("started_at", "Get the start time (ms).")
      .prop<&R::ended_at>("ended_at", "Get the end time (ms).")
      .prop<&R::status>("status", "Get the status.")
      .prop<&R::output>("output", "Get the output.")
      .repr<&record_repr>()
      .make();
}

// ---- AutomationBuilder ----

// Interval steps whose seconds would not fit in 64 bits are refused rather than wrapped.
PyObject* or_overflow(std::optional<AutomationBuilder> b, const char* arg) {
  // every_minutes and every_hours return an empty optional when the interval in seconds would
  // exceed 64 bits. At 60 seconds a minute, any n above 307445734561825860 minutes takes this path
  // and raises OverflowError naming the argument.
  if (!b) {
    PyErr_Format(PyExc_OverflowError, "%s is too large to express in 64-bit seconds", arg);
    return nullptr;
  }
  // A builder that was built is wrapped in a new Python AutomationBuilder; on overflow nothing is
  // created and nullptr carries the pending error.
  return Class<AutomationBuilder>::create(std::move(*b));
}

PyObject* make_builder_type() {
  using B = const AutomationBuilder&;
  // Each step returns a new builder from the const receiver; every_seconds needs no scaling and so
  // is not passed through or_overflow. build returns the configuration gathered so far.
  return Define<AutomationBuilder>(
             "AutomationBuilder",
             "AutomationBuilder(id)\n--\n\nBuilder for creating automation workflows.")
      .init<&AutomationBuilder::make>()
      .method<[](B b, std::string name) { return b.name(std::move(name)); }>(
          "name($self, name)\n--\n\nSet the name.")
      .method<[](B b, std::string d) { return b.description(std::move(d)); }>(
          "description($self, description)\n--\n\nSet the description.")
      .method<[](B b, uint64_t n) { return b.every_seconds(n); }>(
          "every_seconds($self, seconds)\n--\n\nRun every N seconds.")
      .method<[](B b, uint64_t n) { return or_overflow(b.every_minutes(n), "minutes"); }>(
          "every_minutes($self, minutes)\n--\n\nRun every N minutes.")
      .method<[](B b, uint64_t n) { return or_overflow(b.every_hours(n), "hours"); }>(
          "every_hours($self, hours)\n--\n\nRun every N hours.")
      .method<[](B b, std::string e) { return b.cron(std::move(e)); }>(
          "cron($self, expression)\n--\n\nRun on a cron schedule.")
      .method<[](B b, uint32_t n) { return b.retries(n); }>(
          "retries($self, max_retries)\n--\n\nSet max retries.")
      .method<[](B b, uint64_t n) { return b.timeout(n); }>(
          "timeout($self, timeout_secs)\n--\n\nSet timeout.")
      .method<[](B b) { return b.build(); }>("build($self)\n--\n\nGet the configuration.")
      .repr<[](B b) { return fmt::format("AutomationBuilder(id='{}')", b.config.id); }>()
      .make();
}

// Each Registrar pairs the Python name with the function that builds its type object.
Registrar reg_status("AutomationTaskStatus", make_status_type);
Registrar reg_schedule("AutomationScheduleConfig", make_schedule_type);
Registrar reg_config("AutomationConfig", make_config_type);
Registrar reg_context("AutomationTaskContext", make_context_type);
Registrar reg_output("AutomationTaskOutput", make_output_type);
Registrar reg_record("ExecutionRecord", make_record_type);
Registrar reg_builder("AutomationBuilder", make_builder_type);

}  // namespace
}  // namespace bw::py
