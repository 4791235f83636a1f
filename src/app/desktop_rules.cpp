/*
 * Decides what closing the window does and which finished work is announced on the desktop. The
 * functions keep no state: callers pass in the window's and the tray's condition, and
 * desktopNotice turns an outcome into a notice, using firstLine to bound the names and the reason.
 */
#include "app/desktop_rules.h"

#include <vector>

#include "core/unicode.h"
#include "i18n/catalog.h"

namespace qv::app {

// Quitting is tested first; otherwise a shown tray icon would turn the quit into a mere hide.
CloseAction closeAction(bool quitting, bool trayShown) {
  if (quitting) return CloseAction::Close;
  return trayShown ? CloseAction::Hide : CloseAction::Minimize;
}

bool mustShowMinimized(bool windowVisible, bool trayShown) { return !windowVisible && !trayShown; }

std::string firstLine(std::string_view text, size_t maxChars) {
  // Decoding replaces invalid bytes, so what the desktop gets is always UTF-8.
  const std::vector<char32_t> cps = unicode::codePoints(text);
  std::vector<char32_t> line;
  // Runs one step past the end, so a last line without a line break is finished by the same code.
  // The empty line between "\r" and "\n" is skipped like a blank one.
  for (size_t i = 0; i <= cps.size(); ++i) {
    if (i < cps.size() && cps[i] != U'\n' && cps[i] != U'\r') {
      // Other control characters would reach the desktop's layout as they are.
      line.push_back(cps[i] < 0x20 || cps[i] == 0x7f ? U' ' : cps[i]);
      continue;
    }
    std::vector<char32_t> kept = unicode::codePoints(unicode::trimSpace(unicode::fromCodePoints(line)));
    line.clear();
    if (kept.empty()) continue;
    if (kept.size() <= maxChars) return unicode::fromCodePoints(kept);
    if (maxChars == 0) return {};
    // One place is kept for the "…": with maxChars 5, "abcdefg" becomes "abcd…", and "abc defg"
    // becomes "abc…" because the blank at the cut is trimmed.
    kept.resize(maxChars - 1);
    return unicode::trimSpace(unicode::fromCodePoints(kept)) + "…";
  }
  return {};
}

std::optional<DesktopNotice> desktopNotice(const Outcome& o, bool attended, bool scheduledSuccesses) {
  if (attended) return std::nullopt;
  const bool ok = o.status == "ok", warn = o.status == "warning", error = o.status == "error";
  if (!ok && !warn && !error) return std::nullopt;
  // Names are the user's own, but keep them to one bounded line as well.
  const std::string project = firstLine(o.projectName, 80), copy = firstLine(o.copyName, 80);
  DesktopNotice n;
  switch (o.kind) {
    case Outcome::Kind::Backup:
      // A success passes only if it was scheduled and the switch is on.
      if (ok && !(o.scheduled && scheduledSuccesses)) return std::nullopt;
      n.projectID = o.projectID;
      if (ok) {
        n.title = i18n::T("desk.backupOK", {project});
      } else if (warn) {
        n.title = i18n::T("desk.backupWarn", {project, o.warnings});
      } else {
        n.title = i18n::T("desk.backupFailed", {project});
      }
      break;
    case Outcome::Kind::Check:
      if (ok) return std::nullopt;
      n.title = i18n::T("desk.checkFailed");
      break;
    case Outcome::Kind::Copy:
      if (ok) return std::nullopt;
      n.title = i18n::T("desk.copyFailed", {copy});
      break;
  }
  n.body = firstLine(o.reason);
  return n;
}

}  // namespace qv::app
