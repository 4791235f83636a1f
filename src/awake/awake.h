// Keeps the computer from going to sleep while a backup runs. On Linux this is a logind
// "sleep:idle" inhibitor over the system bus; without a system bus it does nothing.
#pragma once

#include <functional>

namespace qv::awake {

// Takes a hold; the returned function releases it (only the first call counts). Every run takes
// its own hold, so the computer stays awake while at least one run is in progress.
std::function<void()> Hold();

}  // namespace qv::awake
