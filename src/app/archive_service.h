// ArchiveService: what the page does with the archive — its description and settings, the
// password, the check, the snapshot list, browsing and restoring.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "app/archive.h"
#include "app/desktop_rules.h"
#include "core/context.h"
#include "core/json.h"
#include "core/time.h"
#include "restic/restic.h"
#include "store/records.h"

namespace qv::app {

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

class ArchiveService {
 public:
  using OpenFolder = std::function<Result<void>(const std::string&)>;
  // `open` shows a folder in the file manager (platform::openFolder when none is given).
  explicit ArchiveService(std::shared_ptr<Archive> a, OpenFolder open = {});

  Result<ArchiveInfo> Info();
  Result<std::string> RevealPassword();
  // Stores the password of an archive made elsewhere, after checking it against the archive.
  Result<void> SetPassword(const Context& ctx, const std::string& password);
  // A new password (at least 12 characters) for the archive, or the one it will be made with.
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
  // filling; sends "restore:progress" with the target while it runs. A single file of which
  // restic restored nothing is an error, and the folder made for it is removed again.
  Result<RestoreResult> Restore(const Context& ctx, const std::string& copyID,
                                const std::string& snapshotID, const std::string& path,
                                bool isFolder, const std::string& target);
  // A folder that does not exist yet under Downloads/Quorvel; an error when that place cannot
  // be read or a thousand names are taken.
  Result<std::string> DefaultRestoreDir(const std::string& projectID, const Time& at);
  // The configured copy destinations.
  std::vector<store::CopyTarget> Copies();
  // Stores a copy destination (new or edited; its place cannot change) and, when given, its S3
  // secret access key, which goes to the secret store only.
  Result<store::CopyTarget> SaveCopy(const store::CopyTarget& c, const std::string& s3Secret);
  // Brings one copy up to date with all snapshots, enabled or not, under the archive lock. The
  // outcome is stored as its status; a failure is also the error. A cancelled update keeps the
  // status it had and returns the cancellation.
  Result<store::CopyTarget> SyncCopy(const Context& ctx, const std::string& copyID);
  // Forgets a destination and its S3 key; the repository and its password stay where they are.
  Result<void> DeleteCopy(const std::string& copyID);
  Result<void> OpenPath(const std::string& path);
  Result<void> OpenWorkDir();

  // Hears every recorded check and copy update (for desktop notifications); called on the
  // check's or the update's thread, without the hook's lock.
  void setOnOutcome(std::function<void(const Outcome&)> fn);

 private:
  void outcome(const Outcome& o);
  std::mutex hookMu_;
  std::function<void(const Outcome&)> onOutcome_;

  // After the archive's password changed from `oldPassword`: each copy that can be reached gets
  // the new one too; the others keep theirs, stored under their own keys.
  void followCopies(const Context& ctx, const std::string& oldPassword, const std::string& newPassword);
  // The main archive ("") or a configured copy: an unknown one fails with the store's error, one
  // not created yet (no stored password) with a catalog text.
  Result<restic::Repo> repoFor(const std::string& copyID);

  std::shared_ptr<Archive> a;
  OpenFolder open_;

  std::mutex restoringMu_;
  std::set<std::string> restoring_;  // the target folders of the restores under way
};

}  // namespace qv::app
