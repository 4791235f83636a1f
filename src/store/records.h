// The records kept in config.json, with their JSON members in file order.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/time.h"
#include "i18n/catalog.h"
#include "schedule/schedule.h"

namespace qv::store {

template <class R, class T>
concept RecordOf = std::same_as<std::remove_const_t<R>, T>;

// How a check ended.
enum class CheckStatus { OK, Warning, Error };
constexpr auto jsonNames(CheckStatus) {
  using S = CheckStatus;
  return std::to_array<json::EnumName<S>>({{S::OK, "ok"}, {S::Warning, "warning"}, {S::Error, "error"}});
}

// How a backup run ended.
enum class RunStatus { OK, Warning, Error, Canceled };
constexpr auto jsonNames(RunStatus) {
  using S = RunStatus;
  return std::to_array<json::EnumName<S>>(
      {{S::OK, "ok"}, {S::Warning, "warning"}, {S::Error, "error"}, {S::Canceled, "canceled"}});
}

// Outcome of a check: server checks, the archive check and copy updates.
struct CheckInfo {
  using JsonRecord = void;
  CheckStatus Status = CheckStatus::OK;
  std::string Message;
  Time At;
  std::string System;
};
template <class V, class R>
  requires RecordOf<R, CheckInfo>
void visitFields(V& v, R& r) {
  v("status", r.Status);
  v("message", r.Message);
  v("at", r.At);
  v("system", r.System);
}

// How a project's database is dumped: not at all, with the login of the site's .env file, or
// with the server account's own option files. "" is read as "none" (records older than the mode).
enum class DBMode { None, Env, MyCnf };
constexpr auto jsonNames(DBMode) {
  return std::to_array<json::EnumName<DBMode>>(
      {{DBMode::None, "none"}, {DBMode::Env, "env"}, {DBMode::MyCnf, "mycnf"}, {DBMode::None, ""}});
}
inline Error jsonUnknown(DBMode, const std::string& text) { return i18n::Errorf("store.dbModeUnknown", {text}); }

struct DBConfig {
  using JsonRecord = void;
  DBMode Mode = DBMode::None;
  std::string EnvPath;
  std::string Name;
  bool operator==(const DBConfig&) const = default;
};
template <class V, class R>
  requires RecordOf<R, DBConfig>
void visitFields(V& v, R& r) {
  v("mode", r.Mode);
  v("envPath", r.EnvPath);
  v("name", r.Name);
}

struct ProjectPrev {
  using JsonRecord = void;
  std::string Root;
  DBConfig DB;
};
template <class V, class R>
  requires RecordOf<R, ProjectPrev>
void visitFields(V& v, R& r) {
  v("root", r.Root);
  v("db", r.DB);
}

// What the server setup did on a server.
struct ServerSetup {
  using JsonRecord = void;
  std::string User;
  std::string PrevUser;
  Time At;
  std::optional<std::map<std::string, ProjectPrev>> Projects;
  bool MySQL = false;
  std::string DBHost;
  int64_t DBPort = 0;
  // The server's login method and key file before the first setup (the setup account logs in
  // with the app key only).
  std::string PrevAuthType;
  std::string PrevKeyPath;
};
template <class V, class R>
  requires RecordOf<R, ServerSetup>
void visitFields(V& v, R& r) {
  v("user", r.User);
  v("prevUser", r.PrevUser);
  v("at", r.At);
  v("projects", r.Projects);
  v("mysql", r.MySQL);
  v("dbHost", r.DBHost);
  v("dbPort", r.DBPort);
  v("prevAuthType", r.PrevAuthType);
  v("prevKeyPath", r.PrevKeyPath);
}

struct Server {
  using JsonRecord = void;
  std::string ID;
  std::string Name;
  std::string Host;
  int64_t Port = 0;
  std::string User;
  std::string AuthType;  // "appkey" or "keyfile"
  std::string KeyPath;
  std::string Color;
  std::string Notes;
  std::optional<CheckInfo> Check;
  Time Created;
  std::optional<ServerSetup> Setup;
};
template <class V, class R>
  requires RecordOf<R, Server>
void visitFields(V& v, R& r) {
  v("id", r.ID);
  v("name", r.Name);
  v("host", r.Host);
  v("port", r.Port);
  v("user", r.User);
  v("authType", r.AuthType);
  v("keyPath", r.KeyPath);
  v("color", r.Color);
  v("notes", r.Notes);
  v("check", r.Check);
  v("created", r.Created);
  v("setup", r.Setup);
}

// The outcome of one backup run.
struct RunInfo {
  using JsonRecord = void;
  RunStatus Status = RunStatus::OK;
  std::string Message;
  Time Started;
  Time Finished;
  int64_t Files = 0;
  int64_t Size = 0;
  int64_t Changed = 0;
  int64_t Downloaded = 0;
  std::string DBName;
  int64_t DBSize = 0;
  int64_t Warnings = 0;
  std::string SnapshotID;
  int64_t Archived = 0;
};
template <class V, class R>
  requires RecordOf<R, RunInfo>
void visitFields(V& v, R& r) {
  v("status", r.Status);
  v("message", r.Message);
  v("started", r.Started);
  v("finished", r.Finished);
  v("files", r.Files);
  v("size", r.Size);
  v("changed", r.Changed);
  v("downloaded", r.Downloaded);
  v("dbName", r.DBName);
  v("dbSize", r.DBSize);
  v("warnings", r.Warnings);
  v("snapshotId", r.SnapshotID);
  v("archived", r.Archived);
}

// One site to back up.
struct Project {
  using JsonRecord = void;
  std::string ID;
  std::string Name;
  std::string ServerID;
  std::string Color;
  std::string Root;
  std::optional<std::vector<std::string>> Excludes;
  DBConfig DB;
  std::string Folder;
  schedule::Spec Schedule;
  std::optional<RunInfo> LastRun;
  Time LastSuccess;
  Time Created;
};
template <class V, class R>
  requires RecordOf<R, Project>
void visitFields(V& v, R& r) {
  v("id", r.ID);
  v("name", r.Name);
  v("serverId", r.ServerID);
  v("color", r.Color);
  v("root", r.Root);
  v("excludes", r.Excludes);
  v("db", r.DB);
  v("folder", r.Folder);
  v("schedule", r.Schedule);
  v("lastRun", r.LastRun);
  v("lastSuccess", r.LastSuccess);
  v("created", r.Created);
}

// A place that mirrors the archive: "folder", "server" or "s3".
struct CopyTarget {
  using JsonRecord = void;
  std::string ID;
  std::string Name;
  std::string Kind;
  std::string Path;
  std::string ServerID;
  std::string Endpoint;
  std::string Bucket;
  std::string Prefix;
  std::string Region;
  std::string KeyID;
  bool Enabled = false;
  std::optional<CheckInfo> Status;
  Time Created;
};
template <class V, class R>
  requires RecordOf<R, CopyTarget>
void visitFields(V& v, R& r) {
  v("id", r.ID);
  v("name", r.Name);
  v("kind", r.Kind);
  v("path", r.Path);
  v("serverId", r.ServerID);
  v("endpoint", r.Endpoint);
  v("bucket", r.Bucket);
  v("prefix", r.Prefix);
  v("region", r.Region);
  v("keyId", r.KeyID);
  v("enabled", r.Enabled);
  v("status", r.Status);
  v("created", r.Created);
}

// How many snapshots to keep: the newest ones, and one per day, week and month.
struct Retention {
  using JsonRecord = void;
  int64_t Last = 0;
  int64_t Daily = 0;
  int64_t Weekly = 0;
  int64_t Monthly = 0;
  bool operator==(const Retention&) const = default;
};
template <class V, class R>
  requires RecordOf<R, Retention>
void visitFields(V& v, R& r) {
  v("last", r.Last);
  v("daily", r.Daily);
  v("weekly", r.Weekly);
  v("monthly", r.Monthly);
}

struct Telegram {
  using JsonRecord = void;
  std::string BotName;
  int64_t ChatID = 0;
  std::string ChatTitle;
  bool NotifyOK = false;
  bool NotifyWarn = false;
};
template <class V, class R>
  requires RecordOf<R, Telegram>
void visitFields(V& v, R& r) {
  v("botName", r.BotName);
  v("chatId", r.ChatID);
  v("chatTitle", r.ChatTitle);
  v("notifyOk", r.NotifyOK);
  v("notifyWarn", r.NotifyWarn);
}

struct Updates {
  using JsonRecord = void;
  bool Manual = false;
  bool AskFirst = false;
  bool Beta = false;
  Time LastCheck;
};
template <class V, class R>
  requires RecordOf<R, Updates>
void visitFields(V& v, R& r) {
  v("manual", r.Manual);
  v("askFirst", r.AskFirst);
  v("beta", r.Beta);
  v("lastCheck", r.LastCheck);
}

struct Settings {
  using JsonRecord = void;
  std::string Language;  // "ru", "en" or empty (never chosen)
  std::string BackupDir;
  std::optional<store::Retention> Retention;
  Time LastPrune;
  std::optional<CheckInfo> LastCheck;
  store::Telegram Telegram;
  // Desktop notifications for successful scheduled backups (failures and warnings always).
  bool DesktopNotifyOK = false;
  // Scheduled and "back up all" runs side by side: at most ParallelRuns at once, at most
  // RunsPerServer of them on one server. A configuration without them reads as 3 and 1; a value
  // out of range counts as the nearest bound (RunLimits).
  int ParallelRuns = 3;
  int RunsPerServer = 1;
  std::optional<std::vector<CopyTarget>> Copies;
  store::Updates Updates;
  std::string AppVersion;
};
template <class V, class R>
  requires RecordOf<R, Settings>
void visitFields(V& v, R& r) {
  v("language", r.Language);
  v("backupDir", r.BackupDir);
  v("retention", r.Retention);
  v("lastPrune", r.LastPrune);
  v("lastCheck", r.LastCheck);
  v("telegram", r.Telegram);
  v("desktopNotifyOk", r.DesktopNotifyOK);
  v("parallelRuns", r.ParallelRuns);
  v("runsPerServer", r.RunsPerServer);
  v("copies", r.Copies);
  v("updates", r.Updates);
  v("appVersion", r.AppVersion);
}

inline constexpr int kMaxParallelRuns = 16;

// The bounds the settings ask for, each within 1…kMaxParallelRuns.
struct RunLimits {
  int total = 3;
  int perServer = 1;
};
inline RunLimits runLimits(const Settings& s) {
  auto clampRuns = [](int n) { return n < 1 ? 1 : n > kMaxParallelRuns ? kMaxParallelRuns : n; };
  return {clampRuns(s.ParallelRuns), clampRuns(s.RunsPerServer)};
}

// The whole document.
struct FileData {
  using JsonRecord = void;
  int64_t Version = 1;
  store::Settings Settings;
  std::optional<std::vector<Server>> Servers;
  std::optional<std::vector<Project>> Projects;
};
template <class V, class R>
  requires RecordOf<R, FileData>
void visitFields(V& v, R& r) {
  v("version", r.Version);
  v("settings", r.Settings);
  v("servers", r.Servers);
  v("projects", r.Projects);
}

}  // namespace qv::store
