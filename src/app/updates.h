// The update manager: when to look for a new version, when to download it and when to restart
// into it, and what the page is told about it ("update:state").
//
// Automatic decisions (step, every minute after the first two): a check every 6 hours unless the
// user turned automatic checks off ("manual"); a release found is downloaded unless the user
// wants to be asked first ("askFirst"); a downloaded release is installed when the user asked, or
// by itself only while the window is hidden. A failure waits 30 minutes before the next try. A
// restart never cuts a backup, a restore or another archive operation: the runs service and the
// restores are paused and the archive lock taken first, else the restart waits ("waiting").
//
// A restart goes through the swap process (platform/swap.h). When the new build does not come
// up, the swap process puts this build back and leaves a record; the restored build then shows
// "upd.startFailed", and the version it names is installed again only when the user asks.
//
// Files in the data folder, each written atomically with mode 0600: "updated.json" (the notice
// after an update, until dismissed) and "restart-hidden" (the next start stays hidden).
//
// Threads. The loop and the download that Install starts are std::jthreads of this object with
// contexts below the root; stop() cancels and joins them. `mu_` guards the state below it and is
// never held while the framework works, while events are sent or while other services are
// called; the store's lock is only ever taken after it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "app/events.h"
#include "core/context.h"
#include "core/error.h"
#include "core/log.h"
#include "core/time.h"
#include "store/records.h"
#include "store/store.h"
#include "update/updater.h"

namespace qv::app {

inline constexpr const char* kUpdatedFile = "updated.json";

struct UpdateRelease {
  using JsonRecord = void;
  std::string Version;
  std::string Notes;
  Time PublishedAt;
  int64_t Size = 0;
};
template <class V, class R>
  requires std::same_as<std::remove_const_t<R>, UpdateRelease>
void visitFields(V& v, R& r) {
  v("version", r.Version);
  v("notes", r.Notes);
  v("publishedAt", r.PublishedAt);
  v("size", r.Size);
}

struct JustUpdated {
  using JsonRecord = void;
  std::string From;
  std::string To;
  std::map<std::string, std::string> Notes;  // language code → notes
};
template <class V, class R>
  requires std::same_as<std::remove_const_t<R>, JustUpdated>
void visitFields(V& v, R& r) {
  v("from", r.From);
  v("to", r.To);
  v("notes", r.Notes);
}

// Where the update manager stands: nothing known, asking, no newer version, one offered, its
// download, downloaded and verified, the restart under way, or the last step failed.
enum class UpdateState { Idle, Checking, UpToDate, Available, Downloading, Ready, Installing, Error };
constexpr auto jsonNames(UpdateState) {
  using S = UpdateState;
  return std::to_array<json::EnumName<S>>({{S::Idle, "idle"},
                                           {S::Checking, "checking"},
                                           {S::UpToDate, "uptodate"},
                                           {S::Available, "available"},
                                           {S::Downloading, "downloading"},
                                           {S::Ready, "ready"},
                                           {S::Installing, "installing"},
                                           {S::Error, "error"}});
}

struct UpdateInfo {
  using JsonRecord = void;
  std::string Current;
  bool Supported = false;
  bool Packaged = false;  // installed from a package: its package manager updates it
  store::Updates Settings;
  UpdateState State = UpdateState::Idle;
  std::optional<UpdateRelease> Available;
  int64_t Written = 0;
  int64_t Total = 0;
  std::string Error;
  bool Waiting = false;
  std::optional<app::JustUpdated> JustUpdated;
};
template <class V, class R>
  requires std::same_as<std::remove_const_t<R>, UpdateInfo>
void visitFields(V& v, R& r) {
  v("current", r.Current);
  v("supported", r.Supported);
  v("packaged", r.Packaged);
  v("settings", r.Settings);
  v("state", r.State);
  v("available", r.Available);
  v("written", r.Written);
  v("total", r.Total);
  v("error", r.Error);
  v("waiting", r.Waiting);
  v("justUpdated", r.JustUpdated);
}

// The restart's fixed refusal while something runs that the exit would cut.
inline const ErrorId ErrBackupRunning{"update: backup is running"};

// Replaces the program with the staged file of `version` and starts the new build; on success the
// caller quits. The staged file is the restarter's from then on.
using Restarter = std::function<Result<void>(const std::string& staged, const std::string& version)>;

struct UpdatesOptions {
  std::function<Time()> now = [] { return Time::now(); };
  Context::Clock::duration firstStep = std::chrono::minutes(2);
  Context::Clock::duration period = std::chrono::seconds(60);
  std::chrono::nanoseconds checkEvery = std::chrono::hours(6);    // since the last good check
  std::chrono::nanoseconds retryAfter = std::chrono::minutes(30);  // since the last failure
  Context::Clock::duration checkTimeout = std::chrono::minutes(2);
  Context::Clock::duration downloadTimeout = std::chrono::hours(1);
  std::chrono::milliseconds signatureRetry{update::kSignatureRetryPause};
  std::string version;  // empty: this build's
  // Whether the package manager updates this program (then it never updates itself); unset: the
  // build's setting.
  std::optional<bool> packaged;
  // The update sources and keys; unset: QUORVEL_UPDATE_URL or the build's, and the build's keys.
  std::optional<std::vector<std::string>> sources;
  std::optional<std::vector<update::PublicKey>> keys;
  update::ProviderOptions provider;
  update::UpdaterOptions updater;
  std::function<void(std::string_view)> log = [](std::string_view t) { logLine(t); };
};

class Updates {
 public:
  // What a restart and the notice after one need of the rest of the program.
  struct Hooks {
    // Refuses new runs and restores: false (and nothing paused) while any is in progress.
    std::function<bool()> pause;
    std::function<void()> resume;
    // The archive lock, without waiting.
    std::function<bool()> tryHold;
    std::function<void()> release;
    // A Telegram message, in the background.
    std::function<void(const std::string&)> send;
  };
  using Options = UpdatesOptions;

  Updates(const Context& root, std::shared_ptr<store::Store> st, Hooks hooks, std::string dataDir,
          Options opts = {});
  // stop().
  ~Updates();
  Updates(const Updates&) = delete;
  Updates& operator=(const Updates&) = delete;

  // What the one instance's shell gives the update manager.
  struct Shell {
    EventSender emit;
    Restarter restart;            // replaces the program with a staged file
    std::function<void()> quit;   // ends this one
    std::function<bool()> windowVisible;  // none: there is no window, which counts as hidden
    std::function<std::function<void()>()> beforeQuit;  // sets the quitting flag; returns its undo
  };
  // Takes the shell's functions and makes the providers and the framework. Without a usable
  // source or key, and in a packaged build, updates stay unsupported. Once, before start().
  void connect(Shell shell);
  // Once the window or the bridge is up: records the running version and, after an update to a
  // newer one, reports it to Telegram.
  void noteRunning();
  // The loop: the first step after Options::firstStep, then one every Options::period, until
  // `ctx` ends. Returns at once when updates are unsupported.
  void Run(const Context& ctx);
  // Run() on a thread of this object, below the root.
  void start();
  // Cancels the loop and the download that Install started, and joins them. Later calls do nothing.
  void stop();

  // The automatic decision of one moment.
  void step(const Context& ctx);

  // The bound operations.
  UpdateInfo Info() const { return snapshot(); }
  Result<UpdateInfo> Check(const Context& ctx);
  Result<UpdateInfo> Install();
  Result<UpdateInfo> SetSettings(const store::Updates& s);
  void DismissUpdated();

  bool enabled() const;
  UpdateInfo snapshot() const;
  Result<void> check(const Context& ctx);
  void download(const Context& ctx);
  Result<void> restart(bool hidden);

 private:
  template <class F>
  void set(F change);
  void emit() const;
  void failed();
  std::optional<JustUpdated> readJustUpdated();
  void readRestartFailure();
  Time now() const { return opts_.now(); }
  // A download of the release the user asked for, then the restart, on the install thread.
  void installInBackground();

  std::shared_ptr<store::Store> st_;
  Hooks hooks_;
  std::string dataDir_;
  Options opts_;
  Context ctx_;  // below the root; stop() cancels it
  std::string current_;
  EventSender emit_;
  Restarter restarter_;
  std::function<void()> quit_;
  std::function<bool()> windowVisible_;
  std::function<std::function<void()>()> beforeQuit_;
  std::shared_ptr<update::Updater> updater_;

  mutable std::mutex mu_;
  bool enabled_ = false;
  UpdateInfo info_;
  bool busy_ = false;
  bool requested_ = false;
  bool restarting_ = false;      // a restart is between its first look and its end
  Time lastFail_;              // zero: never
  int64_t lastSentWritten_ = 0;  // Written of the last progress the page was sent
  std::string heldBack_;       // a version whose start failed: installed only on request
  bool stopping_ = false;
  std::vector<std::jthread> installers_;  // one per Install that started a download
  std::jthread loop_;
};

// The user's words for an update failure, in the current language; anything the catalog has no
// text for comes wrapped in "upd.failed".
Error friendlyUpdateErr(const Error& err);
// Corrects the version of the entry in the system's list of installed programs; nothing to do here.
void syncInstalledVersion(const std::string& version);

class UpdateService {
 public:
  explicit UpdateService(std::shared_ptr<Updates> u) : u_(std::move(u)) {}
  UpdateInfo Info() const { return u_->Info(); }
  Result<UpdateInfo> Check(const Context& ctx) { return u_->Check(ctx); }
  Result<UpdateInfo> Install() { return u_->Install(); }
  Result<UpdateInfo> SetSettings(const store::Updates& s) { return u_->SetSettings(s); }
  void DismissUpdated() { u_->DismissUpdated(); }

 private:
  std::shared_ptr<Updates> u_;
};

}  // namespace qv::app
