// Showing a folder in the desktop's file manager, and a web address in the browser.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace qv::platform {

// Opens the folder `path` in the file manager. Only folders: anything else is refused, so a
// file is never launched. On Linux this is xdg-open with the absolute path as its one argument.
Result<void> openFolder(const std::string& path);

// Opens a web address in the system's browser. Only http and https addresses: anything else
// (file:, a local program, an option) is refused.
Result<void> openURL(const std::string& url);
// Whether openURL takes `url`: "http://" or "https://" (any letter case), a host, no blanks or
// control characters.
bool isWebAddress(std::string_view url);

}  // namespace qv::platform
