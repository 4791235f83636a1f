// The archive manager: the one encrypted archive (a restic repository in "archive" of the backup
// folder), the restic program, the archive password and the archive lock. Its per-run archiver
// is the last phase of every successful backup run.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <condition_variable>
#include <string>
#include <utility>

#include "app/events.h"
#include "backup/backup.h"
#include "core/context.h"
#include "core/error.h"
#include "restic/restic.h"
#include "secret/secret.h"
#include "store/store.h"

namespace qv::app {

class Archive : public std::enable_shared_from_this<Archive> {
 public:
  // Finds the restic program and its version; the default extracts the carried one or looks on
  // PATH, and runs it once to read and check its version.
  using BinaryFinder = std::function<Result<restic::Binary>(const std::string& dataDir)>;

  Archive(std::shared_ptr<store::Store> st, std::shared_ptr<secret::Store> secrets,
          std::string dataDir, EventSender emit = {}, BinaryFinder find = {});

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

  // This program's own path (symbolic links resolved), or selfExe when set.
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
  // Whether a copy's repository is there and opens, within copyProbeLimit: restic keeps retrying
  // an unreachable cloud host for many minutes, and the archive lock is held meanwhile.
  Result<void> probeCopy(const Context& ctx, const restic::Repo& copy) const;
  std::chrono::milliseconds copyProbeLimit{std::chrono::minutes(2)};
  // Where a copy's repository lives, as the user knows the place.
  std::string copyPlace(const store::CopyTarget& c) const;

  std::shared_ptr<store::Store> st;
  std::shared_ptr<secret::Store> secrets;
  const std::string dataDir;
  EventSender emit;
  std::string selfExe;

 private:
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

}  // namespace qv::app
