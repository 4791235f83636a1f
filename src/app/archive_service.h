// ArchiveService: the page's calls on the archive module, and the two things only the desktop
// side does: the "restore:progress" event and showing a folder in the file manager.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/desktop_rules.h"
#include "app/events.h"
#include "archive/archive.h"
#include "core/context.h"
#include "core/time.h"
#include "restic/restic.h"
#include "store/records.h"

namespace qv::app {

using archive::Archive;
using archive::ArchiveHold;
using archive::ArchiveInfo;
using archive::RestoreProgress;
using archive::RestoreResult;
using archive::SnapshotInfo;

class ArchiveService {
 public:
  using OpenFolder = std::function<Result<void>(const std::string&)>;
  // `open` shows a folder in the file manager (platform::openFolder when none is given);
  // `emit` carries "restore:progress" to the page.
  explicit ArchiveService(std::shared_ptr<Archive> a, OpenFolder open = {}, EventSender emit = {});

  Result<ArchiveInfo> Info() { return a_->Info(); }
  Result<std::string> RevealPassword() { return a_->RevealPassword(); }
  Result<void> SetPassword(const Context& ctx, const std::string& password) {
    return a_->SetPassword(ctx, password);
  }
  Result<void> ChangePassword(const Context& ctx, const std::string& password) {
    return a_->ChangePassword(ctx, password);
  }
  Result<ArchiveInfo> SetRetention(const store::Retention& r) { return a_->SetRetention(r); }
  // A recorded check is also told to the outcome hook.
  Result<store::CheckInfo> Check(const Context& ctx);
  Result<std::vector<SnapshotInfo>> Snapshots(const Context& ctx, const std::string& copyID,
                                              const std::string& projectID) {
    return a_->Snapshots(ctx, copyID, projectID);
  }
  Result<std::vector<restic::Node>> Ls(const Context& ctx, const std::string& copyID,
                                       const std::string& snapshotID, const std::string& folder) {
    return a_->Ls(ctx, copyID, snapshotID, folder);
  }
  // Sends "restore:progress" with the target while it runs.
  Result<RestoreResult> Restore(const Context& ctx, const std::string& copyID, const std::string& snapshotID,
                                const std::string& path, bool isFolder, const std::string& target);
  // Under the user's Downloads folder.
  Result<std::string> DefaultRestoreDir(const std::string& projectID, const Time& at);
  std::vector<store::CopyTarget> Copies() { return a_->Copies(); }
  Result<store::CopyTarget> SaveCopy(const store::CopyTarget& c, const std::string& s3Secret) {
    return a_->SaveCopy(c, s3Secret);
  }
  // A recorded update is also told to the outcome hook.
  Result<store::CopyTarget> SyncCopy(const Context& ctx, const std::string& copyID);
  Result<void> DeleteCopy(const std::string& copyID) { return a_->DeleteCopy(copyID); }
  Result<void> OpenPath(const std::string& path);
  Result<void> OpenWorkDir();

  // Hears every recorded check and copy update (for desktop notifications); called on the
  // check's or the update's thread, without the hook's lock.
  void setOnOutcome(std::function<void(const Outcome&)> fn);

 private:
  void outcome(const Outcome& o);
  std::mutex hookMu_;
  std::function<void(const Outcome&)> onOutcome_;

  std::shared_ptr<Archive> a_;
  OpenFolder open_;
  EventSender emit_;
};

}  // namespace qv::app
