/*
 * Runs backups, one thread per run, and feeds a queue of projects into free slots. Direct,
 * scheduled and queued starts meet in startRun, which checks the flags and limits and registers
 * the run under mu_; run then connects, backs up, stores the outcome and announces it. The same
 * mutex guards the run map, the queue and their counters, and changed_ wakes whoever waits on
 * them. Run threads take mu_ themselves, so a thread must never be joined while it is held.
 */
#include "app/project_service.h"

#include <algorithm>
#include <deque>
#include <filesystem>

#include <fmt/format.h>

#include "archive/archive.h"
#include "awake/awake.h"
#include "backup/logfile.h"
#include "core/file.h"
#include "core/log.h"
#include "core/strings.h"
#include "i18n/catalog.h"
#include "sshx/remote.h"

namespace qv::app {
namespace fs = std::filesystem;

// One run's state, kept in runs_ after the run ends so that the page can still read its log, until
// the next run of the project, a delete or stop() removes it. Running, ended, lines, progress and
// logFile change under the service's mu_. Destroying the state joins its thread.
struct ProjectService::RunStateImpl {
  explicit RunStateImpl(Context c) : ctx(std::move(c)) {}
  Context ctx;
  int64_t id = 0;  // the run's number, set before its thread starts
  std::string serverID;
  bool running = true;
  bool ended = false;  // set last: "backup:done" sent, onDone returned, the hold released
  std::deque<LogLine> lines;
  RunProgress progress;
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> logFile{nullptr, std::fclose};
  std::jthread thread;  // last: joined before anything else of the state goes
};

// Passes a run's output on twice: into the run's state, where State() reads it later, and to the
// page as an event. It borrows the service and the state, so it must not outlive the run.
class ProjectService::RunReporter final : public backup::Reporter {
 public:
  RunReporter(ProjectService& svc, RunStateImpl& rs, std::string id) : svc_(svc), rs_(rs), id_(std::move(id)) {}

  void Log(backup::LogLevel level, const std::string& text) override { add(level, capitalize(text)); }
  void LogVerbatim(backup::LogLevel level, const std::string& text) override { add(level, text); }

  void Report(const backup::Progress& p) override {
    RunProgress rp{.ProjectID = id_, .Phase = p.Phase, .Done = p.Done, .Total = p.Total, .RunID = rs_.id};
    {
      std::lock_guard lk(svc_.mu_);
      rs_.progress = rp;
    }
    // Sent after the lock is released, so a slow sender does not hold up State or Cancel.
    emitTo(svc_.emit_, "backup:progress", json::encode(rp));
  }

 private:
  void add(backup::LogLevel level, const std::string& text) {
    LogLine line{.ProjectID = id_, .Time = Time::now(), .Level = level, .Text = text, .RunID = rs_.id};
    {
      std::lock_guard lk(svc_.mu_);
      rs_.lines.push_back(line);
      while (rs_.lines.size() > kMaxRunLines) rs_.lines.pop_front();
      if (rs_.logFile) {
        const Civil c = line.Time.civil();
        const std::string out = fmt::format("{:02d}:{:02d}:{:02d} [{}] {}\n", c.hour, c.minute, c.second, json::nameOf(level), line.Text);
        std::fwrite(out.data(), 1, out.size(), rs_.logFile.get());
        // Flushed after each line, so the file holds everything logged so far even if the process
        // ends abruptly.
        std::fflush(rs_.logFile.get());
      }
    }
    emitTo(svc_.emit_, "backup:log", json::encode(line));
  }

  ProjectService& svc_;
  RunStateImpl& rs_;
  std::string id_;
};

// Moves a project's work copy from the backup folder to its new place and returns true only if it
// was moved. A false result covers both "nothing to move" and "could not move"; the run goes on
// either way.
bool migrateWorkCopy(const std::string& oldDir, const std::string& newDir) {
  std::error_code ec;
  if (fs::path(oldDir).filename() == "archive") return false;
  // symlink_status does not follow links, so even a dangling link at the new place counts as
  // existing and is left alone.
  if (fs::exists(fs::symlink_status(newDir, ec))) return false;
  // Only a folder with a "files" folder inside is taken for a work copy.
  if (!fs::is_directory(oldDir + "/files", ec)) return false;
  if (!makePrivateDir(fs::path(newDir).parent_path().string())) return false;
  // A rename cannot cross file systems; ec is then set and the old folder stays where it was.
  fs::rename(oldDir, newDir, ec);
  return !ec;
}

ProjectService::ProjectService(std::shared_ptr<store::Store> st, std::shared_ptr<ServerService> servers,
                               ArchiverFor archive, EventSender emit, OpenFolder openFolder, Context root)
    : st_(std::move(st)),
      servers_(std::move(servers)),
      archive_(std::move(archive)),
      emit_(std::move(emit)),
      openFolder_(std::move(openFolder)),
      root_(std::move(root)) {}

ProjectService::~ProjectService() { stop(); }

void ProjectService::stop() {
  std::map<std::string, std::shared_ptr<RunStateImpl>> runs;
  std::jthread queue;
  {
    std::lock_guard lk(mu_);
    // Set under the lock before anything is joined: from here startRun refuses and StartAll queues
    // nothing, so no run can appear behind the shutdown.
    closing_ = true;
    queue_.clear();
    ++queueGen_;
    for (auto& [id, rs] : runs_) rs->ctx.cancel();
    queue = std::move(queueThread_);
  }
  changed_.notify_all();
  // The queue's thread has to be gone before runs_ is emptied, because it may be inside startRun.
  // Moving an empty jthread in joins the old one.
  queue = {};  // joins the queue's thread, which ends with the run it waits for
  {
    std::lock_guard lk(mu_);
    runs.swap(runs_);
  }
  runs.clear();  // joins every run thread; each stored its outcome before it ended
}

void ProjectService::setOnDone(OnDone fn) { onDone_ = std::move(fn); }

std::vector<store::Project> ProjectService::List() const { return st_->Projects(); }

Result<store::Project> ProjectService::Save(const store::Project& p) { return st_->SaveProject(p); }

Result<void> ProjectService::Delete(const std::string& id) {
  std::shared_ptr<RunStateImpl> old;
  {
    std::lock_guard lk(mu_);
    if (paused_) return fail(i18n::Errorf("run.updating"));
    auto it = runs_.find(id);
    if (it != runs_.end()) {
      if (it->second->running) return fail(i18n::Errorf("run.alreadyRunning"));
      // The finished state leaves the map here but is destroyed after the lock, since its thread
      // may still need mu_ for its last steps.
      old = std::move(it->second);
      runs_.erase(it);
    }
  }
  old.reset();  // joins a finished run thread outside the lock
  return st_->DeleteProject(id);
}

Result<void> ProjectService::startBackup(const std::string& id, bool scheduled) { return startRun(id, scheduled, nullptr); }

// Starts a run, or fails without registering one. The store is read before mu_ is taken, and the
// checks and the registration share one lock, so two simultaneous starts of a project cannot both
// pass. A non-null queueGen marks a start from the queue and carries the generation its entry was
// taken under.
Result<void> ProjectService::startRun(const std::string& id, bool scheduled, const uint64_t* queueGen) {
  auto p = st_->Project(id);
  if (!p) return fail(p.error());
  auto s = st_->Server(p->ServerID);
  if (!s) return fail(s.error());
  auto backupDir = st_->BackupDir();
  if (!backupDir) return fail(backupDir.error());
  const std::string dir = st_->WorkDir() + "/" + p->Folder;
  const bool moved = migrateWorkCopy(*backupDir + "/" + p->Folder, dir);

  // Scheduled and queued starts must fit the limits. A direct start ignores them, yet its run
  // still takes up a slot in later counts.
  const bool bounded = scheduled || queueGen != nullptr;
  const store::RunLimits limits = store::runLimits(st_->Settings());

  auto rs = std::make_shared<RunStateImpl>(root_.withCancel());
  rs->serverID = p->ServerID;
  rs->progress = RunProgress{.ProjectID = id, .Phase = "connect", .Done = 0, .Total = 0};
  std::shared_ptr<RunStateImpl> old;
  {
    std::lock_guard lk(mu_);
    if (paused_ || closing_) return fail(i18n::Errorf("run.updating"));
    // CancelAll and stop() raise queueGen_. An entry already taken off the queue but not yet
    // started is caught here: taken under 4, it is refused once the counter reads 5.
    if (queueGen && *queueGen != queueGen_) return fail(i18n::Errorf("run.canceled"));
    auto it = runs_.find(id);
    if (it != runs_.end() && it->second->running) return fail(i18n::Errorf("run.alreadyRunning"));
    if (bounded && !roomLocked(p->ServerID, limits)) return fail(ErrNoRoom);
    // Keeps the previous run's state alive past the lock. Dropping it here would join a thread
    // that may be waiting for mu_ to set ended.
    if (it != runs_.end()) old = std::move(it->second);
    rs->id = ++lastRunID_;
    rs->progress.RunID = rs->id;
    runs_[id] = rs;
    // The thread starts under the lock, so nothing can see the state without its thread.
    // The state owns its thread and outlives it, so the thread only borrows the state.
    rs->thread = std::jthread([this, state = rs.get(), p = *p, s = *s, dir, moved, scheduled] {
      run(*state, p, s, dir, moved, scheduled);
    });
  }
  old.reset();
  return ok();
}

// The body of a run's thread. The order at the end matters: the outcome is stored, then running is
// cleared, then the page and onDone_ are told, and ended comes last. Whoever sees running as false
// can therefore read the result from the store, unless storing it failed.
void ProjectService::run(RunStateImpl& state, store::Project p, store::Server s, std::string dir, bool moved,
                         bool scheduled) {
  RunStateImpl* rs = &state;
  const Context& ctx = state.ctx;
  auto release = awake::Hold();
  const Time started = Time::now();
  RunReporter rep(*this, *rs, p.ID);
  if (auto lf = backup::LogFile(dir, started)) {
    std::lock_guard lk(mu_);
    rs->logFile = std::move(*lf);
  }
  rep.Log(backup::LogLevel::Info, i18n::T("run.started", {p.Name}));
  if (moved) rep.Log(backup::LogLevel::Info, i18n::T("run.migrated", {dir}));
  rep.Log(backup::LogLevel::Info, i18n::T("run.connecting", {s.User + "@" + s.Host}));
  rep.Report(backup::Progress{.Phase = "connect", .Done = 0, .Total = 0});

  store::RunInfo info;
  auto client = servers_->dial(ctx.withTimeout(kConnectTimeout), s);
  if (!client) {
    // This asks the run's own context, not the timed one given to dial, so a connection that
    // merely timed out is recorded as Error and not as Canceled.
    info.Status = ctx.done() ? store::RunStatus::Canceled : store::RunStatus::Error;
    info.Message = ctx.done() ? i18n::T("run.canceled") : client.error().text();
    info.Started = started;
    info.Finished = Time::now();
    rep.Log(backup::LogLevel::Error, info.Message);
  } else {
    rep.Log(backup::LogLevel::OK, i18n::T("run.connected"));
    sshx::KeepAlive keepAlive(*client, kKeepAliveInterval);
    backup::Job job;
    job.Project = p;
    job.Dir = dir;
    job.Client = *client;
    if (archive_) job.Archiver = archive_(p.ID);
    info = backup::Run(ctx, rep, job);
    // The keep-alive uses the client, so it stops before the connection is closed.
    keepAlive.stop();
    (*client)->close();
  }
  // Replaces any start time set by backup::Run, so the time spent connecting counts as part of the
  // run.
  info.Started = started;

  store::Project done = p;
  if (auto stored = st_->SetProjectRun(p.ID, info)) {
    done = *stored;
  } else {
    // The page and the notices still get the outcome; only the configuration file misses it.
    done.LastRun = info;
    logLine("the outcome of the backup of project " + p.ID + " (" + std::string(json::nameOf(info.Status)) +
            ") could not be stored: " + stored.error().text());
  }
  {
    std::lock_guard lk(mu_);
    rs->running = false;
    // A waiting queue compares this counter instead of the number of runs, which could look
    // unchanged if one run ends and another starts before it wakes.
    ++endedRuns_;
    rs->logFile.reset();
  }
  changed_.notify_all();
  json::Json payload = json::encode(done);
  // The run's number lets the page tell this outcome from that of another run of the same project.
  payload["runId"] = rs->id;
  emitTo(emit_, "backup:done", payload);
  if (onDone_) onDone_(done, scheduled);
  // The hold is kept until onDone_ has returned, so that work is covered by it too.
  release();
  {
    std::lock_guard lk(mu_);
    rs->ended = true;
  }
  changed_.notify_all();
  rs->ctx.cancel();
}

// Only signals the run and returns at once; running stays true until the run's thread has stored
// its outcome. An unknown or finished project is ignored.
void ProjectService::Cancel(const std::string& id) {
  std::lock_guard lk(mu_);
  auto it = runs_.find(id);
  if (it != runs_.end() && it->second->running) it->second->ctx.cancel();
}

// Copies everything under the lock, so the lines and the progress belong together. A project
// without a run gives a default state.
RunState ProjectService::State(const std::string& id) const {
  std::lock_guard lk(mu_);
  RunState out;
  auto it = runs_.find(id);
  if (it == runs_.end()) return out;
  out.Running = it->second->running;
  out.Lines.assign(it->second->lines.begin(), it->second->lines.end());
  out.Progress = it->second->progress;
  return out;
}

std::vector<std::string> ProjectService::Running() const {
  std::lock_guard lk(mu_);
  std::vector<std::string> ids;
  for (const auto& [id, rs] : runs_) {
    if (rs->running) ids.push_back(id);
  }
  return ids;
}

// Counts the runs in progress; the caller must hold mu_. With total 4 and perServer 2, two runs on
// A and one on B, another on A is refused (2 < 2 fails), while one on C fits (3 < 4 and 0 < 2).
bool ProjectService::roomLocked(const std::string& serverID, const store::RunLimits& limits) const {
  int total = 0, onServer = 0;
  for (const auto& [id, rs] : runs_) {
    if (!rs->running) continue;
    ++total;
    if (rs->serverID == serverID) ++onServer;
  }
  return total < limits.total && onServer < limits.perServer;
}

bool ProjectService::runningLocked(const std::string& id) const {
  auto it = runs_.find(id);
  return it != runs_.end() && it->second->running;
}

std::vector<std::string> ProjectService::RunningNames() const {
  std::vector<std::string> names;
  for (const auto& id : Running()) {
    // Running() has released mu_ by now, so a project may have gone from the store meanwhile; it
    // is left out.
    if (auto p = st_->Project(id)) names.push_back(p->Name);
  }
  return names;
}

Result<StorageInfo> ProjectService::Storage() const {
  auto dir = st_->BackupDir();
  if (!dir) return fail(dir.error());
  return StorageInfo{.Dir = *dir, .IsDefault = st_->Settings().BackupDir.empty()};
}

Result<StorageInfo> ProjectService::SetStorage(const std::string& dir) {
  // A file (or anything else that is not a folder) can never hold the archive. A missing folder
  // is made now, with the folders above it: later nothing makes those again, so a drive that is
  // not plugged in is noticed instead of replaced by the disk underneath.
  const fs::path p(std::string(trimAscii(dir)));
  std::error_code ec;
  if (p.is_absolute() && fs::exists(p, ec) && !fs::is_directory(p, ec)) {
    return fail(i18n::Errorf("store.backupDirNotFolder", {p.string()}));
  }
  // Stays empty for a relative path: no folder is made for it, and SetBackupDir gets the path to
  // judge.
  std::string target;
  if (p.empty()) {
    auto d = store::DefaultBackupDir();
    if (!d) return fail(d.error());
    target = *d;
  } else if (p.is_absolute()) {
    target = p.lexically_normal().string();
  }
  bool created = false;
  if (!target.empty() && !fs::is_directory(target, ec)) {
    // The folder is made before the setting is stored, so a failure here leaves the old setting in
    // place.
    if (auto r = makeDirs(target, 0755); !r) return fail(i18n::Errorf("store.folderCreate", {target, r.error()}));
    created = true;
  }
  if (auto r = st_->SetBackupDir(dir); !r) return fail(r.error());
  auto info = Storage();
  if (!info) return info;
  info->Created = created;
  if (created) logLine("created the backup folder " + target);
  return info;
}

// An empty id opens the backup folder, any other id that project's work folder. The work folder is
// made if missing, so it can be opened before the first backup.
Result<void> ProjectService::OpenStorage(const std::string& id) {
  std::string dir;
  if (id.empty()) {
    // The same rule as a backup's: a folder on a drive that is gone is not made on another disk.
    auto d = qv::archive::backupFolder(*st_);
    if (!d) return fail(d.error());
    dir = *d;
  } else {
    auto p = st_->Project(id);
    if (!p) return fail(p.error());
    dir = st_->WorkDir() + "/" + p->Folder;
    if (auto r = makeDirs(dir, 0755); !r) return fail(r.error());
  }
  if (!openFolder_) return fail(i18n::Errorf("shell.noDesktop"));
  return openFolder_(dir);
}

Result<std::vector<backup::Site>> ProjectService::Discover(const Context& parent, const std::string& serverID) {
  auto s = st_->Server(serverID);
  if (!s) return fail(s.error());
  // One deadline covers both connecting and searching, so a slow connection leaves less time for
  // the search.
  Context ctx = parent.withTimeout(kDiscoverTimeout);
  auto client = servers_->dial(ctx, *s);
  if (!client) return fail(client.error());
  auto sites = backup::Discover(ctx, **client);
  (*client)->close();
  return sites;
}

// Queues every project that is not already queued, being started or running, so repeated calls add
// no duplicates. A worker still at work picks up the new entries; otherwise a new one is started.
void ProjectService::StartAll() {
  const auto projects = st_->Projects();
  std::lock_guard lk(mu_);
  if (closing_) return;
  for (const auto& p : projects) {
    if (p.ID == queueCurrent_ || runningLocked(p.ID) ||
        std::ranges::any_of(queue_, [&](const QueueEntry& q) { return q.id == p.ID; })) {
      continue;
    }
    queue_.push_back({p.ID, p.ServerID});
  }
  changed_.notify_all();  // a worker waiting for room may find it among the new projects
  if (queueWorking_ || queue_.empty()) return;
  queueWorking_ = true;
  // The earlier worker has said it is done under this lock; all that is left of it is its return.
  queueThread_ = std::jthread([this] { workQueue(); });
}

std::vector<std::string> ProjectService::Queued() const {
  std::lock_guard lk(mu_);
  std::vector<std::string> ids;
  for (const auto& q : queue_) ids.push_back(q.id);
  // The project being started is off the queue but not yet sure to run, so it is still reported,
  // at the end of the list.
  if (!queueCurrent_.empty()) ids.push_back(queueCurrent_);
  return ids;
}

// The queue's worker: it starts entries as slots become free and returns when the queue is empty
// or the service closes. It holds mu_ except while reading the settings, starting a run or
// waiting.
void ProjectService::workQueue() {
  std::unique_lock lk(mu_);
  while (!closing_ && !queue_.empty()) {
    // The limits may change between starts; the store is read without our lock.
    lk.unlock();
    const store::RunLimits limits = store::runLimits(st_->Settings());
    lk.lock();
    if (closing_ || queue_.empty()) break;
    // Takes the first entry that fits, not simply the head: if server A is full, a project on B
    // further back starts now and those on A keep their order.
    auto it = std::ranges::find_if(queue_, [&](const QueueEntry& q) { return roomLocked(q.serverID, limits); });
    if (it == queue_.end()) {
      // Every slot the queue could use is taken: wait until a run stops or the queue changes.
      const uint64_t ended = endedRuns_, gen = queueGen_;
      const size_t size = queue_.size();
      // The wait also fails when root_ is cancelled, which ends the worker.
      if (!waitUntil(root_, lk, changed_, [&] {
            return closing_ || endedRuns_ != ended || queueGen_ != gen || queue_.size() != size;
          })) {
        break;
      }
      continue;
    }
    // A copy, because the erase below invalidates the iterator and the entry may have to go back.
    const QueueEntry next = *it;
    const uint64_t gen = queueGen_;
    queue_.erase(it);
    // Keeps StartAll from queuing this project again while the lock is released for the start.
    queueCurrent_ = next.id;
    lk.unlock();
    // A project that cannot start (deleted, already running, its server gone) is skipped; one
    // that lost its slot to a scheduled start waits at the head of the queue for the next one.
    auto r = startRun(next.id, false, &gen);
    lk.lock();
    queueCurrent_.clear();
    // An entry goes back only if the generation is unchanged; otherwise a cancelled queue would
    // come to life again.
    if (!r && is(r.error(), ErrNoRoom) && gen == queueGen_) queue_.push_front(next);
  }
  queueWorking_ = false;
}

// Empties the queue, signals every run and waits until none is running. ctx limits only the wait:
// if it ends first, the runs stay cancelled and finish by themselves.
Result<void> ProjectService::CancelAll(const Context& ctx) {
  std::unique_lock lk(mu_);
  queue_.clear();
  ++queueGen_;
  for (auto& [id, rs] : runs_) {
    if (rs->running) rs->ctx.cancel();
  }
  return waitUntil(ctx, lk, changed_, [this] {
    return std::ranges::none_of(runs_, [](const auto& r) { return r.second->running; });
  });
}

// Refuses while a run is in progress. Since startRun tests paused_ under the same lock, a true
// result means no run starts until resume().
bool ProjectService::pause() {
  std::lock_guard lk(mu_);
  for (const auto& [id, rs] : runs_) {
    if (rs->running) return false;
  }
  paused_ = true;
  return true;
}

void ProjectService::resume() {
  std::lock_guard lk(mu_);
  paused_ = false;
}

// Returns once the project has no run in progress, at once if it never had one. The "backup:done"
// event and onDone_ may still be under way then, as running is cleared before them.
Result<void> ProjectService::waitIdle(const Context& ctx, const std::string& id) const {
  std::unique_lock lk(mu_);
  return waitUntil(ctx, lk, changed_, [&] { return !runningLocked(id); });
}

}  // namespace qv::app
