// The diagnostic log: one dated line on standard error for failures nobody is waiting for.
#pragma once

#include <string_view>

namespace qv {

// Writes "YYYY/MM/DD HH:MM:SS text" (local time) and a line end to standard error.
void logLine(std::string_view text);

}  // namespace qv
