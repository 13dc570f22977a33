// Workflow records: steps that name the agent performing them and the steps they wait for.
// Nothing here orders or runs steps; dependencies and conditions are stored as given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"

namespace bw::pipelines {

struct WorkflowStep {
  std::string id;
  std::string name;
  std::string agent;
  std::vector<std::string> dependencies;
  std::optional<std::string> when;  // the condition text
  Json input;
  uint32_t retries = 0;
  std::optional<uint64_t> timeout_secs;

  static WorkflowStep make(std::string id, std::string name, std::string agent) {
    WorkflowStep s;
    s.id = std::move(id);
    s.name = std::move(name);
    s.agent = std::move(agent);
    return s;
  }
  WorkflowStep depends_on(std::string step_id) const {
    WorkflowStep s = *this;
    s.dependencies.push_back(std::move(step_id));
    return s;
  }
  WorkflowStep condition(std::string text) const {
    WorkflowStep s = *this;
    s.when = std::move(text);
    return s;
  }
  WorkflowStep with_input(Json value) const {
    WorkflowStep s = *this;
    s.input = std::move(value);
    return s;
  }
  // The input read from JSON text; text that is not JSON gives null.
  WorkflowStep with_input_text(std::string_view text) const {
    auto parsed = Json::parse(text);
    return with_input(parsed ? std::move(*parsed) : Json());
  }
};

struct Workflow {
  std::string id;
  std::string name;
  std::vector<WorkflowStep> steps;
  std::optional<size_t> max_parallel;
  std::optional<uint64_t> timeout_secs;
  std::optional<std::string> description;

  static Workflow make(std::string id, std::string name) {
    Workflow w;
    w.id = std::move(id);
    w.name = std::move(name);
    return w;
  }
  Workflow step(WorkflowStep s) const {
    Workflow w = *this;
    w.steps.push_back(std::move(s));
    return w;
  }
  Workflow with_max_parallel(size_t max) const {
    Workflow w = *this;
    w.max_parallel = max;
    return w;
  }
  Workflow with_timeout_secs(uint64_t secs) const {
    Workflow w = *this;
    w.timeout_secs = secs;
    return w;
  }
};

enum class StepStatus : uint8_t { kPending, kRunning, kCompleted, kFailed, kSkipped };

constexpr std::string_view name_of(StepStatus s) {
  constexpr std::string_view kNames[] = {"Pending", "Running", "Completed", "Failed", "Skipped"};
  return kNames[static_cast<size_t>(s)];
}

}  // namespace bw::pipelines
