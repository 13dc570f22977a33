#pragma once

namespace bw::py {
// Routes core warnings and spans to the Python logger "brasswick" (called at import).
void install_log_forwarding();
}  // namespace bw::py
