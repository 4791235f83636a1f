// What the window and the desktop's notifications do, free of the toolkit so it is tested
// without a display.
//
// The notification area. Closing the window hides it only where the desktop shows the program's
// icon (a StatusNotifier host is registered): elsewhere a hidden window could never be found
// again, so closing minimizes it, and a window that is hidden when the icon goes away (a hidden
// start, a panel that ended) comes back minimized.
//
// Desktop notifications. A backup, an archive check or a copy that fails or ends with warnings is
// announced on the desktop while nobody looks at the window (hidden or not focused); a scheduled
// backup that succeeded only when the user turned that on. Manual successes never: the user
// started them and sees their card. The notification names the project (or the copy) and the
// first line of the reason, in the current language; clicking it opens that project's log
// (checks and copies: the Settings page).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace qv::app {

enum class CloseAction { Close, Hide, Minimize };

// `quitting`: the quit flow has set its flag; `trayShown`: a notification-area host is there.
CloseAction closeAction(bool quitting, bool trayShown);

// Whether a window in this state must be brought back minimized, so the program stays visible.
bool mustShowMinimized(bool windowVisible, bool trayShown);

// How long a hidden start waits for a notification-area host before it shows the window
// minimized (at login the panel may register after the program started), and how long the
// window waits after the host went (a panel that restarts comes back within it).
inline constexpr int kTrayGraceStartMs = 8000;
inline constexpr int kTrayGraceLostMs = 3000;

// A finished piece of work, as far as notifications care.
struct Outcome {
  enum class Kind { Backup, Check, Copy };
  Kind kind = Kind::Backup;
  std::string status;  // "ok", "warning", "error"; anything else ("canceled") is never announced
  std::string projectID, projectName;  // backups
  std::string copyName;                // copies
  std::string reason;                  // the run's, the check's or the copy's message
  int64_t warnings = 0;
  bool scheduled = false;

  static Outcome backup(std::string projectID, std::string projectName, std::string status, std::string reason = {},
                        int64_t warnings = 0, bool scheduled = false) {
    Outcome o;
    o.projectID = std::move(projectID);
    o.projectName = std::move(projectName);
    o.status = std::move(status);
    o.reason = std::move(reason);
    o.warnings = warnings;
    o.scheduled = scheduled;
    return o;
  }
  static Outcome check(std::string status, std::string reason) {
    Outcome o;
    o.kind = Kind::Check;
    o.status = std::move(status);
    o.reason = std::move(reason);
    return o;
  }
  static Outcome copy(std::string copyName, std::string status, std::string reason) {
    Outcome o;
    o.kind = Kind::Copy;
    o.copyName = std::move(copyName);
    o.status = std::move(status);
    o.reason = std::move(reason);
    return o;
  }
};

struct DesktopNotice {
  std::string title;
  std::string body;       // the first line of the reason, bounded; may be empty
  std::string projectID;  // whose log a click opens; empty: the Settings page
};

// The notice for `o`, or nothing. `attended`: the window is shown and has the focus;
// `scheduledSuccesses`: the user's switch for successful scheduled backups.
std::optional<DesktopNotice> desktopNotice(const Outcome& o, bool attended, bool scheduledSuccesses);

// The first non-blank line of `text` without surrounding blanks, cut at a character boundary to
// at most `maxChars` characters (with "…"); invalid UTF-8 is replaced.
std::string firstLine(std::string_view text, size_t maxChars = 200);

}  // namespace qv::app
