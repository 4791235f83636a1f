// Starting the program when the user logs in. On Windows this is a value in the current user's
// Run key; on Linux an entry in the user's XDG autostart folder.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"

namespace qv::platform {

// What status() and the others fail with where the system has no start at login at all; callers
// show the option as unavailable instead of reporting an error.
inline const ErrorId ErrAutostartUnsupported{"start at login is not supported on this system"};

// One program's start-at-login entry. Errors meant for the user are catalog errors. The
// operations may be called from several threads at once.
class Autostart {
 public:
  virtual ~Autostart() = default;

  // Makes the program start at login with `arguments`. The entry replaces any earlier one of the
  // program, whatever it started, so there is only ever one.
  virtual Result<void> enable(const std::vector<std::string>& arguments) = 0;
  // Removes the entry; when there is none, nothing is done and that is no error.
  virtual Result<void> disable() = 0;
  // Whether an entry exists that starts this executable and is not switched off. An unreadable
  // or foreign entry counts as off.
  virtual Result<bool> status() = 0;
};

struct AutostartApp {
  // The reverse-domain identifier, "app.example.Name": the entry's name. Letters, digits, dots,
  // dashes and underscores only.
  std::string id;
  // The program's name as the desktop lists it among the start-up programs.
  std::string name;
  // The program to start; empty: the executable of this process.
  std::string executable;
  // What the program does, one line per language as (code, text): the first is the entry's
  // Comment, shown where the desktop has no text in the user's language; each other one is
  // Comment[code]. None: no comment.
  std::vector<std::pair<std::string, std::string>> comments;
  // The icon's name in the desktop's icon theme (the installed package's icons carry the
  // identifier); empty: no icon.
  std::string icon;
};

// The system's start-at-login facility for `app`.
std::unique_ptr<Autostart> systemAutostart(AutostartApp app);

}  // namespace qv::platform
