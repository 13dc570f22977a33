#pragma once

namespace bw::py {
// Routes core warnings and spans to the Python logger "brasswick" (called at import).
void install_log_forwarding();
// Logs, on the calling thread, every event emitted before the call that is not logged yet (it
// may wait, with the GIL released, for events another thread is logging). GIL held. Cheap when
// nothing is pending; called before a result of background work is handed to Python, so the
// work's log lines come first.
void flush_log_forwarding();
}  // namespace bw::py
