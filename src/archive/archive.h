// The archive manager: the one encrypted archive (a restic repository in "archive" of the backup
// folder), the restic program, the archive password and the archive lock. Its per-run archiver
// is the last phase of every successful backup run.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <condition_variable>
#include <functional>
#include <set>
#include <vector>
#include <string>
#include <utility>

#include "backup/backup.h"
#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "core/time.h"
#include "restic/restic.h"
#include "secret/secret.h"
#include "store/records.h"
#include "store/store.h"

namespace qv::archive {

struct ArchiveInfo {
  using JsonRecord = void;
  std::string Root, Path;
  bool IsDefault = false, Exists = false, HasPassword = false;
  std::string PasswordWhere;
  store::Retention Retention;
  std::optional<store::CheckInfo> LastCheck;
  Time LastPrune;
  std::string WorkDir, ResticVersion;
};
template <class V, class R>
  requires store::RecordOf<R, ArchiveInfo>
void visitFields(V& v, R& r) {
  v("root", r.Root);
  v("path", r.Path);
  v("isDefault", r.IsDefault);
  v("exists", r.Exists);
  v("hasPassword", r.HasPassword);
  v("passwordWhere", r.PasswordWhere);
  v("retention", r.Retention);
  v("lastCheck", r.LastCheck);
  v("lastPrune", r.LastPrune);
  v("workDir", r.WorkDir);
  v("resticVersion", r.ResticVersion);
}

// One snapshot as the page lists it; "original" is left out when empty.
struct SnapshotInfo {
  std::string ID, ShortID, Original;
  qv::Time Time;
  int64_t Files = 0, Size = 0, Added = 0, New = 0, Changed = 0;
};
json::Json encode(const SnapshotInfo& s);

struct RestoreResult {
  using JsonRecord = void;
  std::string Target;
  int64_t Files = 0, Bytes = 0;
};
template <class V, class R>
  requires store::RecordOf<R, RestoreResult>
void visitFields(V& v, R& r) {
  v("target", r.Target);
  v("files", r.Files);
  v("bytes", r.Bytes);
}

// The payload of "restore:progress". `target` is the folder exactly as the call named it: no two
// restores run into one folder at once, so it tells the restores apart.
struct RestoreProgress {
  using JsonRecord = void;
  int64_t Done = 0, Total = 0;
  std::string Target;
};
template <class V, class R>
  requires store::RecordOf<R, RestoreProgress>
void visitFields(V& v, R& r) {
  v("done", r.Done);
  v("total", r.Total);
  v("target", r.Target);
}

// Whether `target` may take a restore: refused when blank, not a full path, a file, a dangling
// link, a folder that cannot be read or one that holds anything. True when it does not exist
// yet (the restore makes it), false for an empty folder.
Result<bool> checkRestoreTarget(const std::string& target);

// Folders first, then the rest; each group by lower-case name, byte by byte; ties keep order.
void sortNodes(std::vector<restic::Node>& nodes);

class Archive : public std::enable_shared_from_this<Archive> {
 public:
  // Finds the restic program and its version; the default extracts the carried one or looks on
  // PATH, and runs it once to read and check its version.
  using BinaryFinder = std::function<Result<restic::Binary>(const std::string& dataDir)>;

  Archive(std::shared_ptr<store::Store> st, std::shared_ptr<secret::Store> secrets, std::string dataDir,
          BinaryFinder find = {});

  const std::shared_ptr<store::Store>& store() const { return st_; }
  const std::shared_ptr<secret::Store>& secrets() const { return secrets_; }
  const std::string& dataDir() const { return dataDir_; }
  // The program a server copy's restic starts as its SFTP proxy; this program when unset.
  void setSelfExe(std::string path) { selfExe_ = std::move(path); }
  // How long probeCopy waits for a copy's repository to open.
  void setCopyProbeLimit(std::chrono::milliseconds limit) { copyProbeLimit_ = limit; }

  // The restic program; looked up once per process, failure included.
  Result<std::string> binary();
  // The version the restic program reported when it was looked up; empty when there is none.
  std::string resticVersion();
  // A fresh handle of the main archive with the stored password (empty when there is none).
  Result<restic::Repo> repo();
  // The handle of an archive that exists and has a password; creates a missing archive (with a
  // new password unless one is stored) inside an existing backup folder. A backup folder whose
  // parent is gone is "run.archiveUnavailable": no archive is started on another disk.
  Result<restic::Repo> ready(const Context& ctx, backup::Reporter* rep);
  // The archiver of one backup run of the project.
  std::shared_ptr<backup::Archiver> For(const std::string& projectID);

  // The archive lock. It is not tied to a thread: Release may come from another thread than the
  // one that took it.
  bool TryHold();
  // Waits for the lock; the context's error, and no lock, when the context ends first.
  Result<void> Hold(const Context& ctx);
  void Release();

  // This program's own path (symbolic links resolved), or the one setSelfExe gave.
  std::string self() const;
  // The secret store key of the archive password.
  static std::string passwordKey(const std::string& archivePath) { return "archive:" + archivePath; }

  // The secret store key of a copy's repository password. A copy is created once a non-empty
  // password is stored there; an empty value means none.
  static std::string copyPasswordKey(const std::string& copyID) { return "copy:" + copyID; }
  // The secret store key of an S3 copy's secret access key.
  static std::string copyS3Key(const std::string& copyID) { return "copy:" + copyID + ":s3"; }
  // The handle of a copy's repository with the archive's restic and cache: a folder copy lives in
  // "Quorvel-archive" inside its folder, which must exist (an unplugged drive is no place for a
  // new repository); a server copy is reached over SFTP through this program's proxy mode, which
  // is told this data folder; an S3 copy gets its key through the environment. The password is
  // the copy's own, or the archive's while the copy has none.
  Result<restic::Repo> copyRepo(const store::CopyTarget& c);
  // Whether the copy has a stored password of its own; a failing secret store is an error.
  Result<bool> copyCreated(const std::string& copyID);

  // Brings one copy up to date from `archive`: creates its repository on the first update,
  // copies the snapshots tagged `tag` (all when empty), applies the retention rules to them (only
  // with a tag) and prunes when asked.
  Result<void> syncCopy(const Context& ctx, const restic::Repo& archive, const std::string& tag,
                        bool prune, backup::Reporter* rep, const store::CopyTarget& c);
  // After a snapshot: every enabled copy in turn, each outcome stored as the copy's status; a
  // failed copy is one warning of the run. A cancelled run stops here and keeps the status.
  void syncCopies(const Context& ctx, const restic::Repo& archive, const std::string& tag,
                  bool pruned, backup::Reporter& rep);
  // Whether a copy's repository is there and opens, within the probe limit: restic keeps retrying
  // an unreachable cloud host for many minutes, and the archive lock is held meanwhile.
  Result<void> probeCopy(const Context& ctx, const restic::Repo& copy) const;
  // Where a copy's repository lives, as the user knows the place.
  std::string copyPlace(const store::CopyTarget& c) const;

  // What the page does with the archive: its description, the password, the check, the
  // snapshots, browsing and restoring, and the copies. Defined in operations.cpp.
  Result<ArchiveInfo> Info();
  Result<std::string> RevealPassword();
  // Stores the password of an archive made elsewhere, after checking it against the archive.
  Result<void> SetPassword(const Context& ctx, const std::string& password);
  // A new password (at least 12 characters) for the archive, or the one it will be made with.
  // When the archive took it and the secret store did not, the old password goes back on it.
  Result<void> ChangePassword(const Context& ctx, const std::string& password);
  Result<ArchiveInfo> SetRetention(const store::Retention& r);
  // A failed check is a result (status "error"), not an error; a cancelled one records nothing.
  Result<store::CheckInfo> Check(const Context& ctx);
  // Newest first; empty while the archive does not exist.
  Result<std::vector<SnapshotInfo>> Snapshots(const Context& ctx, const std::string& copyID,
                                              const std::string& projectID);
  Result<std::vector<restic::Node>> Ls(const Context& ctx, const std::string& copyID,
                                       const std::string& snapshotID, const std::string& folder);
  // Into an empty or new folder only (checkRestoreTarget), and into none that another restore is
  // filling; `progress` hears it with the target while it runs. A single file of which restic
  // restored nothing is an error, and the folder made for it is removed again.
  Result<RestoreResult> Restore(const Context& ctx, const std::string& copyID, const std::string& snapshotID,
                                const std::string& path, bool isFolder, const std::string& target,
                                const std::function<void(const RestoreProgress&)>& progress);
  // A folder that does not exist yet under Quorvel in the Downloads folder that `downloadsDir`
  // finds; an error when that place cannot be read or a thousand names are taken.
  Result<std::string> DefaultRestoreDir(const std::string& projectID, const Time& at,
                                        const std::function<Result<std::string>()>& downloadsDir);
  // The configured copy destinations.
  std::vector<store::CopyTarget> Copies();
  // Stores a copy destination (new or edited; its place cannot change) and, when given, its S3
  // secret access key, which goes to the secret store only.
  Result<store::CopyTarget> SaveCopy(const store::CopyTarget& c, const std::string& s3Secret);
  // Brings one copy up to date with all snapshots, enabled or not, under the archive lock. The
  // outcome is stored as its status and told to `recorded`; a failure is also the error. A
  // cancelled update keeps the status it had, tells nothing and returns the cancellation.
  Result<store::CopyTarget> SyncCopyNow(
      const Context& ctx, const std::string& copyID,
      const std::function<void(const store::CopyTarget&, const store::CheckInfo&)>& recorded);
  // Forgets a destination and its S3 key; the repository and its password stay where they are.
  Result<void> DeleteCopy(const std::string& copyID);

 private:
  // After the archive's password changed from `oldPassword`: each copy that can be reached gets
  // the new one too; the others keep theirs, stored under their own keys.
  void followCopies(const Context& ctx, const std::string& oldPassword, const std::string& newPassword);
  // The main archive ("") or a configured copy: an unknown one fails with the store's error, one
  // not created yet (no stored password) with a catalog text.
  Result<restic::Repo> repoFor(const std::string& copyID);

  std::shared_ptr<store::Store> st_;
  std::shared_ptr<secret::Store> secrets_;
  const std::string dataDir_;
  std::string selfExe_;
  std::chrono::milliseconds copyProbeLimit_{std::chrono::minutes(2)};
  std::mutex restoringMu_;
  std::set<std::string> restoring_;  // the target folders of the restores under way
  BinaryFinder find_;
  std::once_flag binOnce_;
  std::optional<Result<restic::Binary>> bin_;
  std::mutex lockMu_;
  std::condition_variable lockFreed_;
  bool held_ = false;
};

// Holds the archive lock until it goes out of scope.
class ArchiveHold {
 public:
  // Waits for the lock as long as `ctx` lives.
  static Result<ArchiveHold> take(const Context& ctx, Archive& a) {
    if (auto r = a.Hold(ctx); !r) return fail(r.error());
    return ArchiveHold(a);
  }
  ArchiveHold(ArchiveHold&& o) noexcept : a_(std::exchange(o.a_, nullptr)) {}
  ArchiveHold& operator=(ArchiveHold&&) = delete;
  ~ArchiveHold() {
    if (a_) a_->Release();
  }

 private:
  explicit ArchiveHold(Archive& a) : a_(&a) {}
  Archive* a_;
};

// The last phase of one backup run of a project: under the archive lock, the snapshot of the
// run's folder tagged with the project, the retention rules (a prune at most weekly, and only
// after a forget) and then every enabled copy.
class ProjectArchiver final : public backup::Archiver {
 public:
  ProjectArchiver(std::shared_ptr<archive::Archive> a, std::string tag);
  Result<backup::ArchiveResult> Archive(const Context& ctx, const std::string& dir, backup::Reporter& rep) override;

 private:
  std::shared_ptr<archive::Archive> a_;
  std::string tag_;
};

// The backup folder, ready for the archive. It is made when missing while the folder it is in
// exists (the default one in the home folder, or a chosen one that was removed); a missing parent
// is an unplugged drive: "run.archiveUnavailable", and nothing is made anywhere. Only choosing a
// folder (ProjectService::SetStorage) makes the folders above it.
Result<std::string> backupFolder(const store::Store& st);

// A wrong password and a busy archive as the catalog's messages; other errors unchanged.
Error friendlyArchiveError(const Error& err);

// Deletes desktop junk (.DS_Store, Thumbs.db, desktop.ini, "._*") directly inside `dir`.
void cleanOSJunk(const std::string& dir);

// README.txt beside the archive, telling what the folder is and where its password is kept
// ("keychain" or "file", as the secret store says), in the current language.
Result<void> writeArchiveReadme(const std::string& backupDir, const std::string& passwordWhere);

}  // namespace qv::archive
