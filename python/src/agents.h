// The Python classes of the agent records, shared with the agent binding, which accepts an
// AgentConfig and hands out copies of its configuration, state and steps.
#pragma once

#include "agents/context.h"
#include "agents/step.h"
#include "agents/traits.h"
#include "kit/class.h"

namespace bw::py {

using AgentConfigClass = Class<agents::AgentConfig>;
using AgentMemoryClass = Class<agents::AgentMemory>;
using AgentStateClass = Class<agents::AgentState>;
using StepTypeClass = Class<agents::StepType>;
using StepResultClass = Class<agents::StepResult>;
using AgentStepClass = Class<agents::AgentStep>;

}  // namespace bw::py
