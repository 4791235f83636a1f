/*
 * Passes the page's archive calls on to the shared archive module and adds what needs the desktop:
 * progress events, outcome notices and opening folders. Results and errors of the module go back
 * to the caller unchanged. Checks and copy updates both report through one replaceable hook, which
 * hookMu_ guards.
 */
#include "app/archive_service.h"

#include <filesystem>

#include "core/file.h"
#include "i18n/catalog.h"
#include "platform/folders.h"
#include "platform/open.h"

namespace qv::app {

ArchiveService::ArchiveService(std::shared_ptr<Archive> a, OpenFolder open, EventSender emit)
    : a_(std::move(a)), open_(open ? std::move(open) : OpenFolder(platform::openFolder)), emit_(std::move(emit)) {}

void ArchiveService::setOnOutcome(std::function<void(const Outcome&)> fn) {
  std::lock_guard lk(hookMu_);
  onOutcome_ = std::move(fn);
}

void ArchiveService::outcome(const Outcome& o) {
  std::function<void(const Outcome&)> fn;
  {
    std::lock_guard lk(hookMu_);
    // The copy lets the hook run unlocked, so it may call setOnOutcome itself without deadlock; a
    // hook replaced meanwhile can still get this one call.
    fn = onOutcome_;
  }
  if (fn) fn(o);
}

Result<store::CheckInfo> ArchiveService::Check(const Context& ctx) {
  auto info = a_->Check(ctx);
  // A check that ran and found problems is still a value, so its status is told; an error has no
  // status and reaches only the caller.
  if (info) outcome(Outcome::check(std::string(json::nameOf(info->Status)), info->Message));
  return info;
}

Result<store::CopyTarget> ArchiveService::SyncCopy(const Context& ctx, const std::string& copyID) {
  return a_->SyncCopyNow(ctx, copyID, [this](const store::CopyTarget& c, const store::CheckInfo& status) {
    outcome(Outcome::copy(c.Name, std::string(json::nameOf(status.Status)), status.Message));
  });
}

Result<RestoreResult> ArchiveService::Restore(const Context& ctx, const std::string& copyID,
                                              const std::string& snapshotID, const std::string& path,
                                              bool isFolder, const std::string& target) {
  return a_->Restore(ctx, copyID, snapshotID, path, isFolder, target, [this](const RestoreProgress& p) {
    emitTo(emit_, "restore:progress", json::encode(p));
  });
}

Result<std::string> ArchiveService::DefaultRestoreDir(const std::string& projectID, const Time& at) {
  return a_->DefaultRestoreDir(projectID, at, platform::downloadsDir);
}

Result<void> ArchiveService::OpenPath(const std::string& path) {
  std::error_code ec;
  // With the error code a missing path, a plain file and an unreadable one all give false instead
  // of throwing.
  if (!std::filesystem::is_directory(path, ec)) return fail(i18n::Errorf("archive.pathMissing", {path}));
  return open_(path);
}

Result<void> ArchiveService::OpenWorkDir() {
  const std::string dir = a_->store()->WorkDir();
  // Made first, because OpenPath refuses a folder that does not exist.
  if (auto m = makePrivateDir(dir); !m) return m;
  return OpenPath(dir);
}

}  // namespace qv::app
