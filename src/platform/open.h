// Showing a folder in the desktop's file manager.
#pragma once

#include <string>

#include "core/error.h"

namespace qv::platform {

// Opens the folder `path` in the file manager. Only folders: anything else is refused, so a
// file is never launched. On Linux this is xdg-open with the absolute path as its one argument.
Result<void> openFolder(const std::string& path);

}  // namespace qv::platform
