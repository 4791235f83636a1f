// AutomationService: what the page asks of the automation — start at login, the Telegram bot and
// the chat it writes to, which outcomes are reported, when each project runs next, and backing up
// every project at once.
//
// Telegram. The bot token lives in the secret store under "telegram:bot" and the configuration
// holds only the Telegram record (bot name, chat, options). Connecting makes a fresh pairing code,
// kept as the secret "telegram:pair" until the next connect or disconnect; while no chat is
// paired, the info carries the bot's link with that code, and only a private "/start CODE" from a
// person pairs a chat. A connected bot always starts without a chat.
//
// Answers. Operations that change something answer with the fresh info, or with an error alone;
// after an error the page reads Info again. A failed ConnectTelegram changes nothing, a failed
// FindTelegramChat keeps the previous chat, and a DisconnectTelegram that reports no error has
// removed the token.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "app/automation.h"
#include "app/project_service.h"
#include "core/context.h"
#include "core/error.h"
#include "core/time.h"
#include "platform/autostart.h"
#include "store/records.h"

namespace qv::app {

// The secret that holds the current pairing code.
inline constexpr const char* kPairSecret = "telegram:pair";
// What the start-at-login entry passes the program: start in the notification area.
inline constexpr const char* kAutostartArg = "--hidden";

struct AutomationInfo {
  using JsonRecord = void;
  bool Autostart = false;           // an entry starts this executable at login
  bool AutostartSupported = false;  // the system has start at login at all
  store::Telegram Telegram;
  bool TelegramConnected = false;  // a bot is connected (its name is known)
  // While a bot is connected and no chat is paired: the bot's link carrying the pairing code.
  std::string BotLink;
  // The window's desktop: "tray" while it shows notification-area icons, "noTray" while it does
  // not (closing the window then minimizes it); "" without a window (--serve).
  std::string Desktop;
  bool DesktopNotifyOK = false;  // desktop notifications for successful scheduled backups
  int ParallelRuns = 3;          // scheduled and "back up all" runs at once…
  int RunsPerServer = 1;         // …and of them on one server (store::runLimits)
};
template <class V, class R>
  requires store::RecordOf<R, AutomationInfo>
void visitFields(V& v, R& r) {
  v("autostart", r.Autostart);
  v("autostartSupported", r.AutostartSupported);
  v("telegram", r.Telegram);
  v("telegramConnected", r.TelegramConnected);
  v("botLink", r.BotLink);
  v("desktop", r.Desktop);
  v("desktopNotifyOk", r.DesktopNotifyOK);
  v("parallelRuns", r.ParallelRuns);
  v("runsPerServer", r.RunsPerServer);
}

// The system's start-at-login facility for this program (kAppID, this executable).
std::shared_ptr<platform::Autostart> appAutostart();

class AutomationService {
 public:
  // `loop` gives the time, the projects, their run history, the secret store and the Telegram
  // client; `autostart` may be null (start at login then shows as unsupported).
  AutomationService(std::shared_ptr<Automation> loop, std::shared_ptr<ProjectService> projects,
                    std::shared_ptr<platform::Autostart> autostart = appAutostart());

  AutomationInfo Info() const;
  // Turns start at login on (with kAutostartArg) or off.
  Result<AutomationInfo> SetAutostart(bool on);

  // Checks `token` (blanks around it ignored) with Telegram, then stores it with a fresh pairing
  // code and saves the bot's name with no chat and the options as they were. Errors:
  // "tg.badToken" without a request, "tg.unauthorized", "tg.network", the Bot API's own text,
  // the secret store's or the configuration's.
  Result<AutomationInfo> ConnectTelegram(const Context& ctx, const std::string& token);
  // Pairs the chat that sent "/start CODE", saves it and greets it (a greeting that does not
  // arrive is no error). "tg.notConfigured" without a bot, "tg.noChat" while nobody paired.
  Result<AutomationInfo> FindTelegramChat(const Context& ctx);
  // Sends the test message to the paired chat; "tg.noChat" without one.
  Result<void> SendTelegramTest(const Context& ctx);
  Result<AutomationInfo> SetTelegramOptions(bool notifyOK, bool notifyWarn);
  // Clears the Telegram record, then the token and the pairing code; any failure is returned.
  Result<AutomationInfo> DisconnectTelegram();

  // The switch for desktop notifications of successful scheduled backups.
  Result<AutomationInfo> SetDesktopNotify(bool ok);
  // The run limits; each within 1…store::kMaxParallelRuns, else "store.runLimitRange".
  Result<AutomationInfo> SetRunLimits(int total, int perServer);

  // What Info says of the desktop (AutomationInfo::Desktop); set by the window's shell before
  // the page can call, never changed after. Any thread.
  std::function<std::string()> DesktopState;

  // Per project ID, when it runs next: now for a project that is due but not started yet (behind
  // a running backup, say), else its next planned moment. Projects whose schedule is off are left
  // out.
  std::map<std::string, Time> NextRuns() const;
  // How many projects wait for a start: due and not running, or in the "back up all" queue.
  size_t Waiting() const;
  // Every project, one after another, each as a manual run (the runs service's queue).
  void BackupAll();

 private:
  Result<AutomationInfo> infoOr(Result<void> r) const;

  std::shared_ptr<Automation> a_;
  std::shared_ptr<ProjectService> projects_;
  std::shared_ptr<platform::Autostart> autostart_;
};

}  // namespace qv::app
