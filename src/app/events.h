// The event sender: how services reach the page. It does nothing until the desktop shell exists.
#pragma once

#include <functional>
#include <string>

#include "core/json.h"

namespace qv::app {

using EventSender = std::function<void(const std::string& name, const json::Json& payload)>;

inline void emitTo(const EventSender& emit, const std::string& name, const json::Json& payload) {
  if (emit) emit(name, payload);
}

}  // namespace qv::app
