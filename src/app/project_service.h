// ProjectService: projects and their backup runs. One run per project at a time, each in a thread
// of its own with its own cancellation; live state (log lines, progress) for the page, the run log
// file, events, and the outcome stored on the project.
#pragma once

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/events.h"
#include "app/server_service.h"
#include "backup/backup.h"
#include "backup/discover.h"
#include "core/context.h"
#include "store/store.h"

namespace qv::app {

// Every run of the process gets the next run number (from 1), carried by its lines, progress and
// "backup:done", so that a page can tell where a new run begins whoever started it.
struct LogLine {
  using JsonRecord = void;
  std::string ProjectID;
  qv::Time Time;
  backup::LogLevel Level = backup::LogLevel::Info;
  std::string Text;
  int64_t RunID = 0;
};
template <class V, class R>
  requires store::RecordOf<R, LogLine>
void visitFields(V& v, R& r) {
  v("projectId", r.ProjectID);
  v("time", r.Time);
  v("level", r.Level);
  v("text", r.Text);
  v("runId", r.RunID);
}

struct RunProgress {
  using JsonRecord = void;
  std::string ProjectID;
  std::string Phase;
  int64_t Done = 0;
  int64_t Total = 0;
  int64_t RunID = 0;
};
template <class V, class R>
  requires store::RecordOf<R, RunProgress>
void visitFields(V& v, R& r) {
  v("projectId", r.ProjectID);
  v("phase", r.Phase);
  v("done", r.Done);
  v("total", r.Total);
  v("runId", r.RunID);
}

struct RunState {
  using JsonRecord = void;
  bool Running = false;
  std::vector<LogLine> Lines;
  RunProgress Progress;
};
template <class V, class R>
  requires store::RecordOf<R, RunState>
void visitFields(V& v, R& r) {
  v("running", r.Running);
  v("lines", r.Lines);
  v("progress", r.Progress);
}

struct StorageInfo {
  using JsonRecord = void;
  std::string Dir;
  bool IsDefault = false;
  bool Created = false;  // SetStorage made the folder (and the folders above it)
};
template <class V, class R>
  requires store::RecordOf<R, StorageInfo>
void visitFields(V& v, R& r) {
  v("dir", r.Dir);
  v("isDefault", r.IsDefault);
  v("created", r.Created);
}

inline constexpr size_t kMaxRunLines = 3000;
// A bounded start (scheduled, or from the queue) found every allowed slot taken; it started nothing.
inline const ErrorId ErrNoRoom{"no room for another backup now"};
inline constexpr auto kConnectTimeout = std::chrono::seconds(40);
inline constexpr auto kKeepAliveInterval = std::chrono::seconds(20);
inline constexpr auto kDiscoverTimeout = std::chrono::seconds(90);

// Moves a working copy of an earlier release into the data folder; whether it did.
bool migrateWorkCopy(const std::string& oldDir, const std::string& newDir);

class ProjectService {
 public:
  // Builds the archiver of one run; none means no archive phase.
  using ArchiverFor = std::function<std::shared_ptr<backup::Archiver>(const std::string& projectID)>;
  using OnDone = std::function<void(const store::Project&, bool scheduled)>;
  using OpenFolder = std::function<Result<void>(const std::string&)>;

  // Every run's context is a child of `root`: cancelling it cancels every run.
  ProjectService(std::shared_ptr<store::Store> st, std::shared_ptr<ServerService> servers, ArchiverFor archive,
                 EventSender emit, OpenFolder openFolder = {}, Context root = Context::background());
  // stop().
  ~ProjectService();
  ProjectService(const ProjectService&) = delete;
  ProjectService& operator=(const ProjectService&) = delete;

  void setOnDone(OnDone fn);

  std::vector<store::Project> List() const;
  Result<store::Project> Save(const store::Project& p);
  Result<void> Delete(const std::string& id);
  Result<void> Start(const std::string& id) { return startBackup(id, false); }
  void Cancel(const std::string& id);
  RunState State(const std::string& id) const;
  std::vector<std::string> Running() const;
  Result<StorageInfo> Storage() const;
  Result<StorageInfo> SetStorage(const std::string& dir);
  Result<void> OpenStorage(const std::string& id);
  // Sites found on a server, for the project form.
  Result<std::vector<backup::Site>> Discover(const Context& ctx, const std::string& serverID);

  // "Back up all": every project joins one queue, worked off side by side within the run limits of
  // the settings (store::runLimits), in the queue's order except that a project whose server is
  // full lets the next one pass. A project already waiting or running is not added again.
  void StartAll();
  // IDs of the projects waiting in the queue (not yet started).
  std::vector<std::string> Queued() const;
  // A manual start always starts; a scheduled one only while the run limits leave room (counting
  // every run in progress, manual ones too), else ErrNoRoom.
  Result<void> startBackup(const std::string& id, bool scheduled);
  // Empties the queue, cancels every run and waits until none is running, or until `ctx` ends
  // (its error then).
  Result<void> CancelAll(const Context& ctx);
  std::vector<std::string> RunningNames() const;
  bool pause();
  void resume();
  // Waits until the project has no run in progress, or until `ctx` ends (its error then).
  Result<void> waitIdle(const Context& ctx, const std::string& id) const;
  // Refuses new runs, empties the queue, cancels every run and joins every thread of the
  // service; the outcomes are stored before it returns. Later calls do nothing.
  void stop();

 private:
  struct RunStateImpl;
  class RunReporter;
  struct QueueEntry {
    std::string id, serverID;
  };
  // `queueGen` is set for a start from the queue: it is refused once CancelAll moved on. A
  // scheduled start and one from the queue are held to the run limits.
  Result<void> startRun(const std::string& id, bool scheduled, const uint64_t* queueGen);
  // Whether the limits leave room for one more run on `serverID`.
  bool roomLocked(const std::string& serverID, const store::RunLimits& limits) const;
  void run(RunStateImpl& state, store::Project p, store::Server s, std::string dir, bool moved, bool scheduled);
  void workQueue();
  bool runningLocked(const std::string& id) const;

  std::shared_ptr<store::Store> st_;
  std::shared_ptr<ServerService> servers_;
  ArchiverFor archive_;
  EventSender emit_;
  OpenFolder openFolder_;
  OnDone onDone_;
  Context root_;

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;  // a run ended
  std::map<std::string, std::shared_ptr<RunStateImpl>> runs_;
  int64_t lastRunID_ = 0;  // the number of the run started last
  bool paused_ = false;
  bool closing_ = false;
  uint64_t endedRuns_ = 0;  // moves on whenever a run stops running
  // The "back up all" queue, worked off by one thread at a time.
  std::deque<QueueEntry> queue_;
  std::string queueCurrent_;  // taken from the queue, starting or running
  uint64_t queueGen_ = 0;     // moves on with every CancelAll
  bool queueWorking_ = false;
  std::jthread queueThread_;
};

}  // namespace qv::app
