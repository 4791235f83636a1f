#include "app/automation_service.h"

#include <algorithm>
#include <optional>
#include <set>

#include "app/identity.h"
#include "core/unicode.h"
#include "i18n/catalog.h"

namespace qv::app {

namespace {

Error noChat(const std::string& botName) {
  return i18n::Errorf("tg.noChat", {botName});
}

// The secret's value, "" when there is none; nothing when it could not be read.
std::optional<std::string> secretOrEmpty(secret::Store& secrets, const char* key) {
  auto v = secrets.Get(key);
  if (v) return *v;
  if (is(v.error(), secret::ErrNotFound)) return std::string();
  return std::nullopt;
}

}  // namespace

std::shared_ptr<platform::Autostart> appAutostart() {
  // The executable is left empty: the facility reads it from this process.
  // The description in every language, English first for the desktops in other languages; the
  // icon is the one the installed package puts into the icon theme under the identifier.
  std::vector<std::pair<std::string, std::string>> comments{{"en", i18n::FormatIn("en", "app.description")}};
  for (const std::string& code : i18n::languages()) {
    if (code != "en") comments.emplace_back(code, i18n::FormatIn(code, "app.description"));
  }
  return platform::systemAutostart(
      {.id = kAppID, .name = kAppName, .executable = {}, .comments = std::move(comments), .icon = kAppID});
}

AutomationService::AutomationService(std::shared_ptr<Automation> loop,
                                     std::shared_ptr<ProjectService> projects,
                                     std::shared_ptr<platform::Autostart> autostart)
    : a_(std::move(loop)), projects_(std::move(projects)), autostart_(std::move(autostart)) {}

AutomationInfo AutomationService::Info() const {
  AutomationInfo info;
  info.Telegram = a_->store()->Settings().Telegram;
  info.TelegramConnected = !info.Telegram.BotName.empty();
  const store::Settings settings = a_->store()->Settings();
  info.DesktopNotifyOK = settings.DesktopNotifyOK;
  const store::RunLimits limits = store::runLimits(settings);
  info.ParallelRuns = limits.total;
  info.RunsPerServer = limits.perServer;
  if (DesktopState) info.Desktop = DesktopState();
  if (autostart_) {
    auto on = autostart_->status();
    info.Autostart = on.value_or(false);
    info.AutostartSupported = on || !is(on.error(), platform::ErrAutostartUnsupported);
  }
  if (info.TelegramConnected && info.Telegram.ChatID == 0) {
    auto code = a_->secrets()->Get(kPairSecret);
    if (code && !code->empty()) {
      info.BotLink = notify::botLink(info.Telegram.BotName, *code).value_or("");
    }
  }
  return info;
}

Result<AutomationInfo> AutomationService::infoOr(Result<void> r) const {
  if (!r) return fail(r.error());
  return Info();
}

Result<AutomationInfo> AutomationService::SetAutostart(bool on) {
  if (!autostart_) return fail(platform::ErrAutostartUnsupported);
  return infoOr(on ? autostart_->enable({kAutostartArg}) : autostart_->disable());
}

Result<AutomationInfo> AutomationService::ConnectTelegram(const Context& ctx,
                                                          const std::string& token) {
  const std::string trimmed = unicode::trimSpace(token);
  if (!notify::ValidToken(trimmed)) return fail(i18n::Errorf("tg.badToken"));
  auto name = a_->telegramClient(trimmed).Me(ctx);
  if (!name) {
    if (is(name.error(), notify::ErrUnauthorized)) return fail(i18n::Errorf("tg.unauthorized"));
    return fail(friendlyTG(name.error()));
  }
  auto code = notify::newPairingCode();
  if (!code) return fail(code.error());

  // Should a later step fail, what was there is put back, so a failed connect changes nothing.
  // (A failed save leaves the store's copy changed, hence the record too.)
  store::Store& st = *a_->store();
  secret::Store& secrets = *a_->secrets();
  const std::optional<std::string> oldToken = secretOrEmpty(secrets, kBotSecret);
  const std::optional<std::string> oldCode = secretOrEmpty(secrets, kPairSecret);
  const store::Telegram old = st.Settings().Telegram;
  auto putBack = [&](bool record) {
    if (oldToken) (void)secrets.Set(kBotSecret, *oldToken);
    if (oldCode) (void)secrets.Set(kPairSecret, *oldCode);
    if (record) (void)st.SetTelegram(old);
  };

  if (auto r = secrets.Set(kBotSecret, trimmed); !r) return fail(r.error());
  if (auto r = secrets.Set(kPairSecret, *code); !r) {
    putBack(false);
    return fail(r.error());
  }
  // A new bot starts without a chat: whoever it pairs is asked for again.
  store::Telegram tg;
  tg.BotName = *name;
  tg.NotifyOK = old.NotifyOK;
  tg.NotifyWarn = old.NotifyWarn;
  if (auto r = st.SetTelegram(tg); !r) {
    putBack(true);
    return fail(r.error());
  }
  return Info();
}

Result<AutomationInfo> AutomationService::FindTelegramChat(const Context& ctx) {
  auto tg = a_->telegram();
  if (!tg.client) return fail(tg.client.error());
  auto code = a_->secrets()->Get(kPairSecret);
  if (!code || code->empty()) return fail(noChat(tg.settings.BotName));
  auto chat = tg.client->FindChat(ctx, *code);
  if (!chat) {
    if (is(chat.error(), notify::ErrNoChat)) return fail(noChat(tg.settings.BotName));
    return fail(friendlyTG(chat.error()));
  }
  store::Store& st = *a_->store();
  const store::Telegram old = st.Settings().Telegram;
  store::Telegram next = old;
  next.ChatID = chat->ID;
  next.ChatTitle = chat->Title;
  if (auto r = st.SetTelegram(next); !r) {
    (void)st.SetTelegram(old);  // the previous chat stays, in the store's copy too
    return fail(r.error());
  }
  // The chat is paired whether or not the greeting arrives.
  (void)tg.client->Send(ctx, chat->ID, std::string(kMessagePrefix) + i18n::T("notify.connected"));
  return Info();
}

Result<void> AutomationService::SendTelegramTest(const Context& ctx) {
  auto tg = a_->telegram();
  if (!tg.client) return fail(tg.client.error());
  if (tg.settings.ChatID == 0) return fail(noChat(tg.settings.BotName));
  auto r = tg.client->Send(ctx, tg.settings.ChatID,
                           std::string(kMessagePrefix) + i18n::T("notify.test"));
  if (!r) return fail(friendlyTG(r.error()));
  return ok();
}

Result<AutomationInfo> AutomationService::SetTelegramOptions(bool notifyOK, bool notifyWarn) {
  store::Store& st = *a_->store();
  const store::Telegram old = st.Settings().Telegram;
  store::Telegram next = old;
  next.NotifyOK = notifyOK;
  next.NotifyWarn = notifyWarn;
  if (auto r = st.SetTelegram(next); !r) {
    (void)st.SetTelegram(old);
    return fail(r.error());
  }
  return Info();
}

Result<AutomationInfo> AutomationService::SetDesktopNotify(bool ok) {
  return infoOr(a_->store()->SetDesktopNotifyOK(ok));
}

Result<AutomationInfo> AutomationService::SetRunLimits(int total, int perServer) {
  return infoOr(a_->store()->SetRunLimits(total, perServer));
}

Result<AutomationInfo> AutomationService::DisconnectTelegram() {
  // The record first, so nothing looks connected while the token goes; the token goes even when
  // the record could not be saved, since the user asked for it to be gone.
  auto saved = a_->store()->SetTelegram(store::Telegram{});
  secret::Store& secrets = *a_->secrets();
  auto token = secrets.Set(kBotSecret, "");
  auto code = secrets.Set(kPairSecret, "");
  if (!token) return fail(token.error());
  if (!saved) return fail(saved.error());
  return infoOr(code);
}

std::map<std::string, Time> AutomationService::NextRuns() const {
  const Time now = a_->now();
  std::map<std::string, Time> out;
  for (const auto& p : a_->store()->Projects()) {
    const schedule::State s = a_->state(p);
    const Time next = p.Schedule.Next(now, s.LastSuccess);
    if (next.isZero()) continue;
    out[p.ID] = p.Schedule.Due(now, s) ? now : next;
  }
  return out;
}

size_t AutomationService::Waiting() const {
  const Time now = a_->now();
  const std::vector<std::string> running = projects_->Running();
  std::set<std::string> waiting;
  for (const auto& id : projects_->Queued()) waiting.insert(id);
  for (const auto& p : a_->store()->Projects()) {
    if (std::ranges::find(running, p.ID) != running.end()) continue;
    if (p.Schedule.Due(now, a_->state(p))) waiting.insert(p.ID);
  }
  return waiting.size();
}

void AutomationService::BackupAll() {
  projects_->StartAll();
}

}  // namespace qv::app
