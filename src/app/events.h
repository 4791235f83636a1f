// The events the backend sends to the page, and how services reach the page. This is the one list
// of event names; a name missing from it does not build where an event is sent, and a test holds
// the page's EventMap to it.
#pragma once

#include <algorithm>
#include <array>
#include <functional>
#include <string>
#include <string_view>

#include "core/json.h"

namespace qv::app {

// Every event name the page may hear. Each payload is a JSON object; on its way out it is stamped
// with "seq" (see Pages).
inline constexpr std::array<std::string_view, 7> kEvents = {
    "backup:log", "backup:progress", "backup:done", "restore:progress",
    "setup:log",  "update:state",    "window:show",
};

constexpr bool isEvent(std::string_view name) {
  return std::ranges::find(kEvents, name) != kEvents.end();
}

// An event name checked while compiling.
struct Event {
  std::string_view name;
  consteval Event(const char* n)
      : name(n) {  // NOLINT(google-explicit-constructor): written as a literal
    if (!isEvent(name)) throw "not a listed event";
  }
};

// The event sender. It does nothing until the desktop shell or the bridge exists.
using EventSender = std::function<void(const std::string& name, const json::Json& payload)>;

inline void emitTo(const EventSender& emit, Event event, const json::Json& payload) {
  if (emit) emit(std::string(event.name), payload);
}

}  // namespace qv::app
