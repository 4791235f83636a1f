// Start-up helpers that need no desktop.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/time.h"

namespace qv::app {

// The marker the updater leaves before a restart that should stay in the notification area.
inline constexpr const char* kRestartHiddenFile = "restart-hidden";

// Deletes the marker in `dataDir` and tells whether this start is hidden: the marker was written
// less than 600 seconds before `now`. No marker: not hidden.
bool TakeHiddenRestart(const std::string& dataDir, Time now);

// What the command line asks for. Words the program does not know are passed over, as a desktop
// may add its own; a port is read only after --port ("--port 8765" or "--port=8765").
struct Options {
  bool hidden = false;
  bool quit = false;
  bool serve = false;
  bool serveURL = false;  // print the address of the running --serve instance
  int port = 0;           // with --serve: the fixed port; 0: a free one
};
// A port that is not a number from 1 to 65535, or --port without --serve, is an error.
Result<Options> ParseArgs(const std::vector<std::string_view>& args);

// The address line of the running --serve instance, token included: written when the bridge is up
// (owner-only, 0600, in the data folder) and removed when it ends. Only the program's own user
// can read it; --serve-url prints it.
inline constexpr const char* kServeURLFile = "serve-url";
Result<void> WriteServeURL(const std::string& dataDir, const std::string& address);
void RemoveServeURL(const std::string& dataDir);
// The address line, when `running` (an instance holds the data folder) and the file is a regular
// file of this user that no one else may read; otherwise "app.noServe".
Result<std::string> ReadServeURL(const std::string& dataDir, bool running);

}  // namespace qv::app
