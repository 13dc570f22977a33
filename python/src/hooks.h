// The Python side of the hook manager, shared with the agent binding: a Python HookManager
// holds the core manager through a shared handle that agents constructed with it keep too.
#pragma once

#include <memory>

#include "hooks/manager.h"
#include "kit/class.h"

namespace bw::py {

using HookManagerClass = Class<std::shared_ptr<hooks::HookManager>>;

}  // namespace bw::py
