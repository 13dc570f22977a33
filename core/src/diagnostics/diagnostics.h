// Process-wide diagnostic events: warnings and telemetry spans emitted by the core.
//
// There is at most one listener, installed by the embedding layer; with none installed the
// events are dropped at the cost of one atomic load. Listeners are called synchronously on
// the emitting thread (often a runtime thread) and must be thread-safe and quick.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "json/json.h"

namespace bw::diag {

enum class Level { kTrace, kDebug, kInfo, kWarn, kError };

struct Event {
  Level level;
  std::string target;  // the emitting component, e.g. "brasswick::transport"
  std::string message;
};

// A finished span: name, the fields recorded on it, and its wall-clock bounds in
// microseconds since the Unix epoch.
struct Span {
  std::string name;
  std::vector<std::pair<std::string, Json>> fields;
  uint64_t start_us = 0;
  uint64_t end_us = 0;
  Level level = Level::kInfo;
};

class Listener {
 public:
  virtual ~Listener() = default;
  virtual void on_event(const Event& event) = 0;
  virtual void on_span(const Span& span) = 0;
};

// Replaces the listener (nullptr removes it). Emits racing with the change see either one.
void set_listener(std::shared_ptr<Listener> listener);
bool has_listener();

void emit(Event event);
void emit_warning(std::string target, std::string message);
void emit_span(Span span);

}  // namespace bw::diag
