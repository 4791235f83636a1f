/*
 * Drives updates as a state machine kept in info_.State: a check leads to Available or UpToDate, a
 * download to Ready, a restart to Installing, and a failed step to Error. The loop's step and the
 * user's calls share the same check, download and restart, where busy_ and restarting_ turn a
 * second caller away. Work is decided under mu_ and carried out after releasing it. connect has to
 * come before start, because it supplies the shell's functions and the updater.
 */
#include "app/updates.h"

#include <unistd.h>

#include "app/startup.h"
#include "core/file.h"
#include "core/json.h"
#include "i18n/catalog.h"
#include "platform/swap.h"
#include "update/build_info.h"
#include "update/feed.h"

namespace qv::app {
namespace {

// More than this many bytes since the last progress the page saw make a new "update:state".
constexpr int64_t kProgressStep = 256 * 1024;

// A zero time counts as long ago, so a program that has never checked is due at once. The bound is
// inclusive: exactly 6 hours after the last check is due.
bool olderThan(const Time& then, const Time& now, std::chrono::nanoseconds d) {
  return then.isZero() || now - then >= d;
}

}  // namespace

Error friendlyUpdateErr(const Error& err) {
  Error worded = update::friendly(err);
  // An error that carries a message key already has catalog text and must not be wrapped a second
  // time.
  if (as<i18n::MessageKey>(worded) != nullptr) return worded;
  return i18n::Errorf("upd.failed", {err});
}

void syncInstalledVersion(const std::string&) {}

// opts_ is declared before current_, so current_ can read the options already moved into it.
// readJustUpdated compares against current_ and therefore runs in the body. No lock is needed
// while no other thread knows the object.
Updates::Updates(const Context& root, std::shared_ptr<store::Store> st, Hooks hooks, std::string dataDir,
                 Options opts)
    : st_(std::move(st)),
      hooks_(std::move(hooks)),
      dataDir_(std::move(dataDir)),
      opts_(std::move(opts)),
      ctx_(root.withCancel()),
      current_(opts_.version.empty() ? std::string(update::build::version()) : opts_.version) {
  info_.Current = current_;
  info_.Packaged = opts_.packaged.value_or(update::build::packaged());
  info_.JustUpdated = readJustUpdated();
}

Updates::~Updates() { stop(); }

std::optional<JustUpdated> Updates::readJustUpdated() {
  const std::string path = dataDir_ + "/" + kUpdatedFile;
  auto text = readFile(path);
  if (!text) {
    // A missing file is the normal case; one that exists but cannot be read is removed.
    if (!isNotExist(text.error())) ::unlink(path.c_str());
    return std::nullopt;
  }
  JustUpdated j;
  auto parsed = json::parse(*text);
  if (parsed && parsed->is_object() && json::decode(*parsed, j, "updated") && j.To == current_) return j;
  ::unlink(path.c_str());
  return std::nullopt;
}

// The record the swap process leaves when the new build did not come up: this is the restored
// build, and the version it names waits for the user.
void Updates::readRestartFailure() {
  const std::string path = dataDir_ + "/" + platform::kRestartFailedFile;
  auto text = readFile(path);
  if (!text) return;
  auto parsed = json::parse(*text);
  std::string version, error;
  if (parsed && parsed->is_object()) {
    if (auto v = parsed->find("version"); v != parsed->end() && v->is_string()) version = v->get<std::string>();
    if (auto e = parsed->find("error"); e != parsed->end() && e->is_string()) error = e->get<std::string>();
  }
  // With 1.4 running, a record naming 1.5 is kept, so later starts hold that version back too.
  // Once 1.5 or newer runs, the record has no more use and is deleted.
  if (version.empty() || update::Compare(version, current_) <= 0) {
    ::unlink(path.c_str());
    return;
  }
  opts_.log("update: restart: " + error);
  std::lock_guard lk(mu_);
  heldBack_ = version;
  // Counts as a failure, so the automatic check also waits for retryAfter.
  lastFail_ = now();
  info_.State = UpdateState::Error;
  info_.Error = i18n::T("upd.startFailed");
}

void Updates::connect(Shell shell) {
  emit_ = std::move(shell.emit);
  restarter_ = std::move(shell.restart);
  quit_ = std::move(shell.quit);
  windowVisible_ = std::move(shell.windowVisible);
  beforeQuit_ = std::move(shell.beforeQuit);
  // Here rather than at construction: only the one instance reports it, not a start that hands over.
  readRestartFailure();
  if (info_.Packaged) return;  // set once in the constructor
  // Channel and language are passed as functions, not values, so they give the current setting
  // whenever they are called. The captured shared pointer keeps the store alive for them.
  auto channel = [st = st_] { return st->Settings().Updates.Beta ? std::string("beta") : std::string("stable"); };
  auto lang = [] { return i18n::Lang(); };
  auto made = update::makeProviders(opts_.sources ? *opts_.sources : update::sourceList(),
                                    opts_.keys ? *opts_.keys : update::TrustedKeys(), channel, lang, opts_.provider);
  for (const Error& e : made.Rejected) {
    opts_.log(e.text().starts_with("update: ") ? e.text() : "update: " + e.text());
  }
  // Leaves enabled_ false and updater_ null. check and download test enabled_ before they touch
  // updater_, and restart needs the Ready state that only a download sets.
  if (made.List.empty()) return;
  updater_ = std::make_shared<update::Updater>(current_, std::move(made.List), opts_.updater);
  std::lock_guard lk(mu_);
  enabled_ = true;
}

void Updates::noteRunning() {
  auto previous = st_->NoteAppVersion(current_);
  std::string prev;
  if (previous) {
    prev = *previous;
  } else {
    opts_.log("update: note version: " + previous.error().text());
  }
  // An empty prev means there is nothing to compare with; an equal or newer one means no upgrade
  // took place. Only a step such as 1.4 to 1.5 sends the message.
  if (prev.empty() || update::Compare(current_, prev) <= 0) return;
  syncInstalledVersion(current_);
  if (hooks_.send) hooks_.send(i18n::T("notify.updated", {prev, current_}));
}

bool Updates::enabled() const {
  std::lock_guard lk(mu_);
  return enabled_;
}

UpdateInfo Updates::snapshot() const {
  std::lock_guard lk(mu_);
  UpdateInfo out = info_;
  // These fields are worked out on the copy at each call. The store is read with mu_ held, so code
  // holding the store's lock must not come back for mu_.
  out.Supported = enabled_;
  out.Settings = st_->Settings().Updates;
  out.Waiting = requested_ && info_.State == UpdateState::Ready;
  return out;
}

void Updates::emit() const {
  // snapshot locks mu_, which is not recursive, so emit must be called with the lock released.
  emitTo(emit_, "update:state", json::encode(snapshot()));
}

template <class F>
void Updates::set(F change) {
  {
    std::lock_guard lk(mu_);
    change(info_);
  }
  emit();
}

void Updates::failed() {
  std::lock_guard lk(mu_);
  lastFail_ = now();
}

void Updates::Run(const Context& ctx) {
  if (!enabled()) return;
  if (!sleepFor(ctx, opts_.firstStep)) return;
  while (!ctx.done()) {
    step(ctx);
    if (!sleepFor(ctx, opts_.period)) return;
  }
}

void Updates::start() {
  std::lock_guard lk(mu_);
  // Without the joinable test, a second start would assign over a running thread, and that
  // assignment joins it while mu_ is held.
  if (stopping_ || loop_.joinable()) return;
  loop_ = std::jthread([this] { Run(ctx_); });
}

void Updates::stop() {
  {
    // Set first and under the lock: from here on start creates no loop and Install adds no thread,
    // so loop_ and installers_ can be joined without missing one.
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  ctx_.cancel();
  if (loop_.joinable()) loop_.join();
  std::vector<std::jthread> installers;
  {
    std::lock_guard lk(mu_);
    // Moved out so that the joins happen without mu_, which the installer threads need in order to
    // finish.
    installers.swap(installers_);
  }
  installers.clear();  // joins
}

void Updates::step(const Context& ctx) {
  const store::Updates s = st_->Settings().Updates;
  const Time t = now();
  // Asked before mu_ is taken, since it calls into the shell. Without a window function the window
  // counts as hidden.
  const bool visible = windowVisible_ && windowVisible_();
  enum class Do { Nothing, Check, Download, Restart, RestartHidden } what = Do::Nothing;
  {
    std::lock_guard lk(mu_);
    if (busy_ || !enabled_) return;
    const UpdateState state = info_.State;
    const bool longAfterFail = olderThan(lastFail_, t, opts_.retryAfter);
    // A version whose start failed once is installed again only when the user asks.
    const bool heldBack = !requested_ && info_.Available && info_.Available->Version == heldBack_;
    if (state == UpdateState::Idle || state == UpdateState::UpToDate) {
      // Both waits must be over: a last good check 7 hours ago with a failure 10 minutes ago still
      // does nothing.
      if (!s.Manual && olderThan(s.LastCheck, t, opts_.checkEvery) && longAfterFail) what = Do::Check;
    } else if (state == UpdateState::Available) {
      // Manual is not consulted here: a release found by the user's own check is downloaded too,
      // unless AskFirst is set.
      if ((!s.AskFirst || requested_) && !heldBack) what = Do::Download;
    } else if (state == UpdateState::Ready) {
      if (requested_) {
        // A requested restart goes ahead with the window open, and the new build then starts
        // visible as well.
        what = visible ? Do::Restart : Do::RestartHidden;
      } else if (!s.AskFirst && !visible && !heldBack) {
        what = Do::RestartHidden;
      }
    } else if (state == UpdateState::Error) {
      if (longAfterFail && (!s.Manual || requested_)) {
        // A failed download keeps its release and is tried again directly. A failed check has
        // cleared it, so the next try is another check.
        if (info_.Available && (!s.AskFirst || requested_)) {
          if (!heldBack) what = Do::Download;
        } else if (!s.Manual) {
          what = Do::Check;
        }
      }
    }
  }
  switch (what) {
    case Do::Nothing:
      break;
    case Do::Check:
      (void)check(ctx);
      break;
    case Do::Download:
      download(ctx);
      break;
    case Do::Restart:
      (void)restart(false);
      break;
    case Do::RestartHidden:
      (void)restart(true);
      break;
  }
}

Result<void> Updates::check(const Context& ctx) {
  {
    std::lock_guard lk(mu_);
    if (!enabled_) return fail(i18n::Errorf("upd.disabled"));
    // A check in the Ready state would overwrite it and lose sight of the finished download, so
    // the call succeeds without doing anything.
    if (busy_ || info_.State == UpdateState::Ready || info_.State == UpdateState::Installing) return ok();
    busy_ = true;
  }
  // Clears busy_ on every way out, failures included; otherwise one early return would block later
  // checks and downloads.
  struct Idle {
    Updates* u;
    ~Idle() {
      std::lock_guard lk(u->mu_);
      u->busy_ = false;
    }
  } idle{this};
  set([](UpdateInfo& i) {
    i.State = UpdateState::Checking;
    i.Error.clear();
  });
  const Context cctx = ctx.withTimeout(opts_.checkTimeout);
  auto r = update::checkRetryingSignature(cctx, *updater_, opts_.signatureRetry);
  if (!r) {
    Error worded = friendlyUpdateErr(r.error());
    opts_.log("update: check: " + r.error().text());
    failed();
    set([&](UpdateInfo& i) {
      i.State = UpdateState::Error;
      i.Error = worded.text();
      i.Available.reset();
    });
    return fail(worded);
  }
  // The settings are read again after the network call, so choices the user made meanwhile are not
  // written back in their old form. A failed save is only logged and the check's result still
  // stands.
  store::Updates s = st_->Settings().Updates;
  s.LastCheck = now();
  if (auto saved = st_->SetUpdates(s); !saved) opts_.log("update: check: " + saved.error().text());
  std::optional<update::Release> rel = std::move(*r);
  // Never back: a release that is not newer than this build is no update (a stable channel
  // behind the beta one this build came from, say).
  if (rel && update::Compare(rel->Version, current_) <= 0) rel.reset();
  set([&](UpdateInfo& i) {
    if (rel) {
      i.State = UpdateState::Available;
      i.Available = UpdateRelease{rel->Version, rel->Notes, rel->PublishedAt, rel->Size};
    } else {
      i.State = UpdateState::UpToDate;
      i.Available.reset();
    }
  });
  return ok();
}

void Updates::download(const Context& ctx) {
  {
    std::lock_guard lk(mu_);
    // Error is accepted as long as a release is known, which lets a failed download be repeated
    // without a new check.
    if (busy_ || !enabled_ || !info_.Available || (info_.State != UpdateState::Available && info_.State != UpdateState::Error)) return;
    busy_ = true;
    lastSentWritten_ = 0;
  }
  struct Idle {
    Updates* u;
    ~Idle() {
      std::lock_guard lk(u->mu_);
      u->busy_ = false;
    }
  } idle{this};
  set([](UpdateInfo& i) {
    i.State = UpdateState::Downloading;
    i.Written = i.Total = 0;
    i.Error.clear();
  });
  const Context dctx = ctx.withTimeout(opts_.downloadTimeout);
  auto got = updater_->downloadAndInstall(dctx, [this](const update::DownloadEvent& e) {
    bool send = false;
    {
      std::lock_guard lk(mu_);
      info_.Written = e.Written;
      info_.Total = e.Total;
      // From 0, 200 KiB written sends nothing and 300 KiB does, after which counting goes on from
      // 300. The last event is sent whatever its step, so the page sees the full size.
      if (e.Written - lastSentWritten_ > kProgressStep || e.Written == e.Total) {
        lastSentWritten_ = e.Written;
        send = true;
      }
    }
    if (send) emit();
  });
  if (!got) {
    Error worded = friendlyUpdateErr(got.error());
    opts_.log("update: download: " + got.error().text());
    failed();
    set([&](UpdateInfo& i) {
      i.State = UpdateState::Error;
      i.Error = worded.text();
    });
    return;
  }
  set([](UpdateInfo& i) { i.State = UpdateState::Ready; });
}

Result<void> Updates::restart(bool hidden) {
  UpdateRelease rel;
  {
    std::lock_guard lk(mu_);
    // One restart at a time: a second one (the loop's and the user's at once) would resume the
    // runs the first one paused.
    if (info_.State != UpdateState::Ready || !info_.Available || restarting_) return ok();
    restarting_ = true;
    rel = *info_.Available;
  }
  struct Done {
    Updates* u;
    ~Done() {
      std::lock_guard lk(u->mu_);
      u->restarting_ = false;
    }
  } done{this};
  // New runs are refused first and the archive lock is taken second. A refusal at either point
  // leaves the state Ready, so step can try again, and the page is told at once.
  if (hooks_.pause && !hooks_.pause()) {
    emit();
    return fail(Error(ErrBackupRunning));
  }
  if (hooks_.tryHold && !hooks_.tryHold()) {
    if (hooks_.resume) hooks_.resume();
    emit();
    return fail(Error(ErrBackupRunning));
  }
  set([](UpdateInfo& i) { i.State = UpdateState::Installing; });

  const std::string updatedPath = dataDir_ + "/" + kUpdatedFile;
  const std::string hiddenPath = dataDir_ + "/" + kRestartHiddenFile;
  std::function<void()> undoQuit;
  // Takes back in reverse order what was done so far. undoQuit is empty until beforeQuit_ has run,
  // so the early write failures skip it.
  auto undo = [&](const Error& err) -> Result<void> {
    if (undoQuit) undoQuit();
    if (hooks_.release) hooks_.release();
    if (hooks_.resume) hooks_.resume();
    ::unlink(hiddenPath.c_str());
    Error worded = friendlyUpdateErr(err);
    opts_.log("update: restart: " + err.text());
    failed();
    set([&](UpdateInfo& i) {
      i.State = UpdateState::Error;
      i.Error = worded.text();
    });
    return fail(worded);
  };

  JustUpdated notice{current_, rel.Version, {{i18n::Lang(), rel.Notes}}};
  // Written before the swap because the new build looks for it in its constructor.
  if (auto w = writeFileAtomic(updatedPath, json::dump(json::encode(notice)), 0600); !w) {
    // undo moves the state to Error, from where the next try is a fresh download or check, so the
    // verified file has no further use.
    updater_->discardReady();
    return undo(w.error());
  }
  if (hidden) {
    if (auto w = writeFileAtomic(hiddenPath, "", 0600); !w) {
      updater_->discardReady();
      return undo(w.error());
    }
  }
  if (beforeQuit_) undoQuit = beforeQuit_();
  auto staged = updater_->takeReady();
  if (!staged) return undo(Error("update: the downloaded file is gone"));
  if (auto r = restarter_ ? restarter_(*staged, rel.Version) : fail(Error("update: cannot restart in this build")); !r) {
    return undo(r.error());
  }
  // Last, once the restarter has succeeded. Runs stay paused and the lock stays held until the
  // exit, so nothing can start in between; the Installing state keeps out another restart.
  if (quit_) quit_();
  return ok();
}

Result<UpdateInfo> Updates::Check(const Context& ctx) {
  if (auto r = check(ctx); !r) return fail(r.error());
  return snapshot();
}

void Updates::installInBackground() {
  download(ctx_);
  bool ready = false;
  {
    std::lock_guard lk(mu_);
    // download returns no result, so the state tells how it went. If another caller was busy and
    // the state is not Ready yet, the restart is left to step.
    ready = info_.State == UpdateState::Ready;
  }
  if (ready) (void)restart(false);
}

Result<UpdateInfo> Updates::Install() {
  if (!enabled()) return fail(i18n::Errorf("upd.disabled"));
  UpdateState state = UpdateState::Idle;
  {
    std::lock_guard lk(mu_);
    // Stays set for the life of the object and lifts both AskFirst and the held-back version.
    // During a check or download it is the only effect, and step carries on from there.
    requested_ = true;
    state = info_.State;
    // The download runs on a thread of its own; the answer is the state at its start.
    if ((state == UpdateState::Available || state == UpdateState::Error) && !stopping_ && !busy_) {
      // Created under mu_, in the same section that tests stopping_, so stop either prevents the
      // thread or finds it in the list. The new thread waits at its first lock until this block
      // ends.
      installers_.emplace_back([this] { installInBackground(); });
    }
  }
  if (state == UpdateState::Ready) {
    auto r = restart(false);
    // A backup or restore in progress: the snapshot says "waiting", and step restarts later.
    if (!r && !is(r.error(), ErrBackupRunning)) return fail(r.error());
  }
  emit();
  return snapshot();
}

Result<UpdateInfo> Updates::SetSettings(const store::Updates& next) {
  // Starts from the stored record and takes over just the three choices, so the caller's LastCheck
  // is ignored.
  store::Updates s = st_->Settings().Updates;
  const bool channelChanged = s.Beta != next.Beta;
  s.Manual = next.Manual;
  s.AskFirst = next.AskFirst;
  s.Beta = next.Beta;
  if (channelChanged) {
    {
      std::lock_guard lk(mu_);
      // An offer from the old channel no longer applies. A download that is running or Ready is
      // left alone.
      if (info_.State == UpdateState::Available || info_.State == UpdateState::Error) {
        info_.State = UpdateState::Idle;
        info_.Available.reset();
      }
    }
    // A zero time makes the next step check at once, unless Manual is set or a failure is recent.
    s.LastCheck = Time();
  }
  auto saved = st_->SetUpdates(s);
  // Sent before the save result is looked at, so the page shows the settings in force even when
  // saving failed.
  emit();
  if (!saved) return fail(saved.error());
  return snapshot();
}

void Updates::DismissUpdated() {
  ::unlink((dataDir_ + "/" + kUpdatedFile).c_str());
  std::lock_guard lk(mu_);
  // Clears the notice for later snapshots; deleting the file keeps it from the next start.
  info_.JustUpdated.reset();
}

}  // namespace qv::app
