// Start-up helpers that need no desktop.
#pragma once

#include <string>

#include "core/time.h"

namespace qv::app {

// The marker the updater leaves before a restart that should stay in the notification area.
inline constexpr const char* kRestartHiddenFile = "restart-hidden";

// Deletes the marker in `dataDir` and tells whether this start is hidden: the marker was written
// less than 600 seconds before `now`. No marker: not hidden.
bool TakeHiddenRestart(const std::string& dataDir, Time now);

}  // namespace qv::app
