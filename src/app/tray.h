// The tray menu's texts: the status line (what runs, or when the next backup is due) and the
// fixed items, in the current language. The refresher in main.cpp recomputes them every 3
// seconds off the user-interface thread and touches the menu only when its key changed.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "core/time.h"

namespace qv::app {

// Positions of the items in the tray menu (separators included).
enum TrayItem : size_t { kTrayStatus = 0, kTrayOpen = 2, kTrayBackupAll = 3, kTrayQuit = 5 };

struct TrayLabels {
  std::string status, open, backupAll, quit;
  // The language and the status line: when it is unchanged the menu is left alone.
  std::string key;
};

// `running`: names of the projects being backed up (any order); `waiting`: how many projects are
// due or queued but not started yet; `next`: per project, when it runs next (a due project
// carries the current time). One run and nobody waiting names the project; runs or waiting
// projects otherwise show as the two numbers; neither: the earliest next time in local time as
// DD.MM HH:MM, or idle.
TrayLabels trayLabels(const std::vector<std::string>& running, size_t waiting,
                      const std::map<std::string, Time>& next);

}  // namespace qv::app
