/*
 * Builds the tray's texts from the caller's view of runs, queue and next times. The status
 * branches are tried in order and one of them applies; the key then joins language and status, so
 * a change of either shows.
 */
#include "app/tray.h"

#include <cstdio>

#include "i18n/catalog.h"

namespace qv::app {

namespace {

std::string dayAndClock(const Time& t) {
  const Civil c = Time::local(t.unixNanos()).civil();
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d.%02d %02d:%02d", c.day, c.month, c.hour, c.minute);
  return buf;
}

}  // namespace

TrayLabels trayLabels(const std::vector<std::string>& running, size_t waiting,
                      const std::map<std::string, Time>& next) {
  TrayLabels l;
  // With none running and 3 waiting the text gets 0 and 3; with 2 running and none waiting, 2 and
  // 0.
  if (running.size() > 1 || (running.empty() && waiting > 0)) {
    l.status = i18n::T("tray.runningWaiting", {running.size(), waiting});
  } else if (!running.empty() && waiting > 0) {
    // One run and others waiting: the run is still named.
    l.status = i18n::T("tray.runningOneWaiting", {running.front(), waiting});
  } else if (!running.empty()) {
    l.status = i18n::T("tray.running", {running.front()});
  } else {
    const Time* earliest = nullptr;
    for (const auto& [id, t] : next) {
      // The pointer refers into the caller's map, which outlives this call; an empty map leaves it
      // null, meaning idle.
      if (!earliest || t < *earliest) earliest = &t;
    }
    l.status = earliest ? i18n::T("tray.next", {dayAndClock(*earliest)}) : i18n::T("tray.idle");
  }
  l.open = i18n::T("tray.open");
  l.backupAll = i18n::T("tray.backupAll");
  l.quit = i18n::T("tray.quit");
  l.key = i18n::Lang() + "|" + l.status;
  return l;
}

}  // namespace qv::app
