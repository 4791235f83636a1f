/*
 * Carries out the operations on the archive and its copies: state, passwords, checks, copy syncs,
 * snapshot lists and restores. An operation gets its repository from repo() or, where a copy may
 * be meant, from repoFor(), runs restic through it and turns restic's errors into readable ones
 * with friendlyArchiveError. ChangePassword, Check and SyncCopyNow take an ArchiveHold before they
 * ask for the repository and keep it until they return. Restore instead reserves its target folder
 * in restoring_, guarded by restoringMu_. Where a password changes, the repository is changed
 * first and the stored secret second, so the order of those steps matters.
 */
#include "archive/archive.h"

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "core/file.h"
#include "core/log.h"
#include "core/printf.h"
#include "core/strings.h"
#include "i18n/catalog.h"

namespace qv::archive {
namespace fs = std::filesystem;

namespace {

// Goes both into the check itself and into its success message, so the two always tell the same
// share.
constexpr int kCheckPercent = 5;
// Counted in code points after trimming. Only ChangePassword asks for it: SetPassword has to
// accept whatever an existing archive already opens with.
constexpr size_t kMinPassword = 12;
// Proposed restore folders tried before giving up: "name", "name (2)" … "name (1000)".
constexpr int kMaxRestoreDirTries = 1000;

std::string trimmed(std::string_view s) { return std::string(trimAscii(s)); }

// Counts UTF-8 code points by skipping continuation bytes (10xxxxxx): "né" is three bytes and
// gives 2.
size_t characters(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// Pads to two digits for dates and times: 7 gives "07", 12 gives "12".
std::string two(int n) { return (n < 10 ? "0" : "") + std::to_string(n); }

}  // namespace

json::Json encode(const SnapshotInfo& s) {
  json::Json o = json::Json::object();
  o["id"] = s.ID;
  o["shortId"] = s.ShortID;
  // The key is absent, not empty, when there is no original, so a reader must treat it as
  // optional.
  if (!s.Original.empty()) o["original"] = s.Original;
  o["time"] = s.Time.format();
  o["files"] = s.Files;
  o["size"] = s.Size;
  o["added"] = s.Added;
  o["new"] = s.New;
  o["changed"] = s.Changed;
  return o;
}

// Puts folders first, then sorts by name without regard to ASCII case: the files "b" and "A" and
// the folder "z" come out as "z", "A", "b". The sort is stable, so names that differ only in case
// keep the order they came in.
void sortNodes(std::vector<restic::Node>& nodes) {
  std::stable_sort(nodes.begin(), nodes.end(), [](const restic::Node& x, const restic::Node& y) {
    const bool dx = x.Type == "dir", dy = y.Type == "dir";
    if (dx != dy) return dx;
    return asciiLower(x.Name) < asciiLower(y.Name);
  });
}

// Fails only when the backup folder or the archive path cannot be determined. A missing archive or
// password is an ordinary state and is told in the fields.
Result<ArchiveInfo> Archive::Info() {
  auto root = st_->BackupDir();
  if (!root) return fail(root.error());
  auto path = st_->ArchivePath();
  if (!path) return fail(path.error());
  const store::Settings s = st_->Settings();
  ArchiveInfo info;
  info.Root = *root;
  info.Path = *path;
  info.IsDefault = s.BackupDir.empty();
  std::error_code ec;
  // A restic repository has a "config" file at its root. With the error code overload a path that
  // cannot be read counts as not existing instead of throwing.
  info.Exists = fs::exists(fs::path(*path) / "config", ec);
  const std::string key = Archive::passwordKey(*path);
  info.HasPassword = secrets_->Get(key).has_value();
  info.PasswordWhere = secrets_->Where(key);
  info.Retention = st_->RetentionPolicy();
  info.LastCheck = s.LastCheck;
  info.LastPrune = s.LastPrune;
  info.WorkDir = st_->WorkDir();
  info.ResticVersion = resticVersion();
  return info;
}

// The secret is filed under the archive's path, so the path has to be known first.
Result<std::string> Archive::RevealPassword() {
  auto path = st_->ArchivePath();
  if (!path) return fail(path.error());
  return secrets_->Get(Archive::passwordKey(*path));
}

// Records a password without changing the archive. An existing archive must open with it first,
// otherwise the stored one stays; with no archive yet it is stored unverified.
Result<void> Archive::SetPassword(const Context& ctx, const std::string& password) {
  const std::string pw = trimmed(password);
  if (pw.empty()) return fail(i18n::Errorf("archive.passwordEmpty"));
  auto r = repo();
  if (!r) return fail(r.error());
  // Replaces the password in this local Repo, so that Verify tries the new one and not the stored
  // one.
  r->Password = pw;
  if (r->Exists()) {
    if (auto v = r->Verify(ctx); !v) return fail(friendlyArchiveError(v.error()));
  }
  return secrets_->Set(Archive::passwordKey(r->Path), pw);
}

// Changes the archive first, then the stored secret, then the copies. When there is no archive
// yet, only the secret and the copies are touched.
Result<void> Archive::ChangePassword(const Context& ctx, const std::string& password) {
  const std::string pw = trimmed(password);
  if (characters(pw) < kMinPassword) {
    return fail(i18n::Errorf("archive.passwordShort", {static_cast<int64_t>(kMinPassword)}));
  }
  // Taken before repo(), so that the old password in r, needed for the change and for undoing it,
  // is read under the hold.
  auto hold = ArchiveHold::take(ctx, *this);
  if (!hold) return fail(hold.error());
  auto r = repo();
  if (!r) return fail(r.error());
  const bool changed = r->Exists();
  if (changed) {
    if (r->Password.empty()) return fail(i18n::Errorf("run.archiveNoPassword"));
    if (auto c = r->ChangePassword(ctx, pw); !c) return fail(friendlyArchiveError(c.error()));
  }
  if (auto s = secrets_->Set(Archive::passwordKey(r->Path), pw); !s) {
    // The archive must keep opening with the password that is still stored, so the old password
    // goes back on it. This runs even when the caller gave up meanwhile: an archive whose only
    // password is stored nowhere is lost.
    if (changed) {
      // At this point the archive opens only with pw, so the undo needs a Repo that carries it. r
      // still has the old password, which is the one to go back to.
      restic::Repo now = *r;
      now.Password = pw;
      const Context back = Context::background().withTimeout(std::chrono::minutes(2));
      if (auto undo = now.ChangePassword(back, r->Password); !undo) {
        // The two messages differ in which password opens the archive: after this one it may be
        // the new, unstored password; after the next it is the old one again.
        return fail(i18n::Errorf("archive.passwordNotStored", {s.error()}));
      }
      return fail(i18n::Errorf("archive.passwordKept", {s.error()}));
    }
    return s;
  }
  // Comes last because the archive's own change is final now. Trouble with a copy does not make
  // this call fail.
  followCopies(ctx, r->Password, pw);
  return ok();
}

// Works through the copies one by one and skips those it cannot change. A cancelled context is
// noticed between copies, so the ones further down the list then keep their password.
void Archive::followCopies(const Context& ctx, const std::string& oldPassword,
                                  const std::string& newPassword) {
  for (const store::CopyTarget& c : st_->Copies()) {
    if (ctx.err()) return;
    auto created = copyCreated(c.ID);
    auto r = copyRepo(c);
    if (!created || !r) continue;
    // A copy without a password of its own was made with the archive's, which is the old one now.
    if (!*created) r->Password = oldPassword;
    if (!probeCopy(ctx, *r)) continue;  // unreachable or not made: it keeps its password
    if (!r->ChangePassword(ctx, newPassword)) continue;
    // Stored only after the copy has accepted it: the other way round, a failed change would leave
    // a stored password that does not open the copy.
    if (auto s = secrets_->Set(Archive::copyPasswordKey(c.ID), newPassword); !s) {
      // The copy opens only with the new password now, and that could not be kept for it.
      st_->SetCopyStatus(c.ID, {store::CheckStatus::Error, i18n::T("archive.copyPasswordNotStored", {s.error()}), Time::now(), ""});
    }
  }
}

// Answers with a newly read Info(), so an error can also come from there, after the policy has
// been stored.
Result<ArchiveInfo> Archive::SetRetention(const store::Retention& r) {
  if (auto s = st_->SetRetention(r); !s) return fail(s.error());
  return Info();
}

// A check that finds trouble is still a successful call: the trouble is stored and returned as an
// Error status. The call itself fails when the hold, the repository or the storing fails, or when
// it is cancelled.
Result<store::CheckInfo> Archive::Check(const Context& ctx) {
  auto hold = ArchiveHold::take(ctx, *this);
  if (!hold) return fail(hold.error());
  auto r = repo();
  if (!r) return fail(r.error());
  const Time at = Time::now();
  auto c = r->Check(ctx, kCheckPercent);
  // Must come before c is looked at, or a cancelled check would be stored as a damaged archive.
  if (auto e = ctx.err()) return fail(*e);
  store::CheckInfo info;
  info.At = at;
  if (!c) {
    info.Status = store::CheckStatus::Error;
    info.Message = friendlyArchiveError(c.error()).text();
  } else {
    info.Status = store::CheckStatus::OK;
    info.Message = i18n::T("archive.checkOK", {kCheckPercent});
  }
  if (auto s = st_->SetLastCheck(info); !s) return fail(s.error());
  return info;
}

// An empty ID means the archive itself. Any other ID must belong to a known copy that has already
// been created.
Result<restic::Repo> Archive::repoFor(const std::string& copyID) {
  if (copyID.empty()) return repo();
  auto c = st_->Copy(copyID);
  if (!c) return fail(c.error());
  // A copy exists once its password is stored; before that there is nothing to browse there.
  auto created = copyCreated(copyID);
  if (!created) return fail(created.error());
  if (!*created) return fail(i18n::Errorf("archive.copyNotCreated"));
  return copyRepo(*c);
}

std::vector<store::CopyTarget> Archive::Copies() { return st_->Copies(); }

Result<store::CopyTarget> Archive::SaveCopy(const store::CopyTarget& c, const std::string& s3Secret) {
  // Saved first because the steps below need the ID in the returned record: a new copy arrives
  // with an empty one.
  auto saved = st_->SaveCopy(c);
  if (!saved) return fail(saved.error());
  // A new folder copy's folder is made now, with the folders above it; later updates make
  // nothing above it, so an unplugged drive is reported rather than replaced.
  std::error_code ec;
  if (c.ID.empty() && saved->Kind == "folder" && !fs::is_directory(saved->Path, ec)) {
    // When the folder cannot be made, the new record is dropped again, so a failed call leaves no
    // copy behind.
    if (auto m = makeDirs(saved->Path, 0755); !m) {
      (void)st_->DeleteCopy(saved->ID);
      return fail(i18n::Errorf("store.folderCreate", {saved->Path, m.error()}));
    }
    logLine("created the folder of archive copy " + saved->ID + ": " + saved->Path);
  }
  // An empty secret means "unchanged", so a copy can be edited without entering the secret again.
  if (!s3Secret.empty()) {
    if (auto s = secrets_->Set(Archive::copyS3Key(saved->ID), s3Secret); !s) return fail(s.error());
  }
  return saved;
}

// The outcome is stored as the copy's status and handed to `recorded` before an error is returned,
// so a failed sync is heard of in both ways.
Result<store::CopyTarget> Archive::SyncCopyNow(
    const Context& ctx, const std::string& copyID,
    const std::function<void(const store::CopyTarget&, const store::CheckInfo&)>& recorded) {
  auto c = st_->Copy(copyID);
  if (!c) return fail(c.error());
  auto hold = ArchiveHold::take(ctx, *this);
  if (!hold) return fail(hold.error());
  auto archive = repo();
  if (!archive) return fail(archive.error());
  store::CheckInfo status;
  status.At = Time::now();
  // Without an archive, or without its password, there is nothing to sync from. That gives a
  // Warning, and the call still returns the copy.
  if (archive->Exists() && !archive->Password.empty()) {
    auto r = syncCopy(ctx, *archive, "", false, nullptr, *c);
    // A cancelled sync stores nothing, so the status of the sync before it stays.
    if (auto e = ctx.err()) return fail(*e);
    status.Status = r ? store::CheckStatus::OK : store::CheckStatus::Error;
    if (!r) status.Message = r.error().text();
  } else {
    status.Status = store::CheckStatus::Warning;
    status.Message = i18n::T("archive.copyNoPrimary");
  }
  st_->SetCopyStatus(copyID, status);
  if (recorded) recorded(*c, status);
  // Read again because c was fetched before the status was set.
  auto after = st_->Copy(copyID);
  if (!after) return fail(after.error());
  if (status.Status == store::CheckStatus::Error) return fail(Error(status.Message));
  return after;
}

Result<void> Archive::DeleteCopy(const std::string& copyID) {
  auto c = st_->Copy(copyID);
  if (!c) return fail(c.error());
  // The secret is overwritten while the record still exists. If that fails, the copy stays listed
  // and deleting it can be tried again.
  if (c->Kind == "s3") {
    if (auto s = secrets_->Set(Archive::copyS3Key(copyID), ""); !s) return fail(s.error());
  }
  return st_->DeleteCopy(copyID);
}

Result<std::vector<SnapshotInfo>> Archive::Snapshots(const Context& ctx,
                                                            const std::string& copyID,
                                                            const std::string& projectID) {
  auto r = repoFor(copyID);
  if (!r) return fail(r.error());
  std::vector<SnapshotInfo> out;
  // An archive that was not made yet has no snapshots, which is no error. For a copy, repoFor has
  // already refused that state.
  if (copyID.empty() && !r->Exists()) return out;
  auto list = r->Snapshots(ctx, "qv:" + projectID);
  if (!list) return fail(friendlyArchiveError(list.error()));
  // Walks backwards, so the last snapshot of restic's list comes first in the result.
  for (auto it = list->rbegin(); it != list->rend(); ++it) {
    SnapshotInfo s{it->ID, it->ShortID, it->Original, it->Time};
    // A snapshot may carry no summary; its counts then stay as SnapshotInfo sets them.
    if (it->Summary) {
      s.Files = it->Summary->TotalFilesProcessed;
      s.Size = it->Summary->TotalBytesProcessed;
      s.Added = it->Summary->DataAddedPacked;
      s.New = it->Summary->FilesNew;
      s.Changed = it->Summary->FilesChanged;
    }
    out.push_back(std::move(s));
  }
  return out;
}

Result<std::vector<restic::Node>> Archive::Ls(const Context& ctx, const std::string& copyID,
                                                     const std::string& snapshotID,
                                                     const std::string& folder) {
  // Both values are checked before a repository is looked up, so a malformed one gets its own
  // message and never reaches restic.
  if (!restic::validSnapshotID(snapshotID)) return fail(i18n::Errorf("archive.badSnapshotId"));
  if (!restic::validSnapshotPath(folder)) return fail(i18n::Errorf("archive.badSnapshotPath"));
  auto r = repoFor(copyID);
  if (!r) return fail(r.error());
  auto nodes = r->Ls(ctx, snapshotID, folder);
  if (!nodes) return fail(friendlyArchiveError(nodes.error()));
  sortNodes(*nodes);
  return nodes;
}

// Reserves the target, checks it, finds the repository and only then makes the folder, so a
// failure before that leaves nothing on disk. An empty path is allowed and, like "/", does not
// count as a single file.
Result<RestoreResult> Archive::Restore(const Context& ctx, const std::string& copyID,
                                              const std::string& snapshotID,
                                              const std::string& path, bool isFolder,
                                              const std::string& target,
                                              const std::function<void(const RestoreProgress&)>& progress) {
  if (!restic::validSnapshotID(snapshotID)) return fail(i18n::Errorf("archive.badSnapshotId"));
  if (!path.empty() && !restic::validSnapshotPath(path)) {
    return fail(i18n::Errorf("archive.badSnapshotPath"));
  }
  // One restore per folder: two at once would mix their files and their progress.
  std::string key = fs::path(target).lexically_normal().string();
  while (key.size() > 1 && key.back() == '/') key.pop_back();
  {
    // Held just for the insert, so restores into different folders run side by side. "/r/a/" and
    // "/r/./a" both become the key "/r/a".
    std::lock_guard lk(restoringMu_);
    // Returns before `leave` exists; otherwise it would erase the entry of the restore that is
    // still running.
    if (!restoring_.insert(key).second) return fail(i18n::Errorf("archive.restoreTargetBusy", {target}));
  }
  // Gives the folder free on every return below, errors included.
  struct Leave {
    Archive& svc;
    std::string key;
    ~Leave() {
      std::lock_guard lk(svc.restoringMu_);
      svc.restoring_.erase(key);
    }
  } leave{*this, key};
  // Checked after the reservation, so that two restores cannot both find the same folder empty.
  // The value is true when the folder does not exist yet.
  auto fresh = checkRestoreTarget(target);
  if (!fresh) return fail(fresh.error());
  auto r = repoFor(copyID);
  if (!r) return fail(r.error());
  if (auto m = makePrivateDir(target); !m) return fail(m.error());
  auto st = r->Restore(
      ctx, snapshotID, path, isFolder,
      [&](const restic::RestoreStatus& s) {
        if (progress) progress(RestoreProgress{s.BytesRestored, s.TotalBytes, target});
      },
      target);
  if (!st) return fail(friendlyArchiveError(st.error()));
  // Only for a single file does a count of zero prove a failure: a folder may rightly hold no
  // files.
  const bool oneFile = !isFolder && !path.empty() && path != "/";
  if (oneFile && st->FilesRestored == 0) {
    // restic succeeds when its include pattern matched nothing, e.g. for a name that its
    // listing could not carry as UTF-8. That is a failure, and the folder made for it goes.
    if (*fresh) {
      std::error_code ec;
      fs::remove(target, ec);  // only while empty
    }
    // Finds the folder to name in the message: "/site/a.txt" gives "/site", and "/a.txt", with its
    // slash at 0, gives "/".
    const size_t slash = path.rfind('/');
    const std::string folder = slash == 0 ? std::string("/") : path.substr(0, slash);
    return fail(i18n::Errorf("archive.restoreNothing", {path, folder}));
  }
  return RestoreResult{target, st->FilesRestored, st->BytesRestored};
}

// Gives true when nothing exists at the target and false when it is an empty folder. Everything
// else is an error.
Result<bool> checkRestoreTarget(const std::string& target) {
  if (trimAscii(target).empty()) return fail(i18n::Errorf("archive.restoreTargetBlank"));
  // A NUL would end the path early in the system calls, so another folder than the one given would
  // be opened.
  if (target.find('\0') != std::string::npos || !fs::path(target).is_absolute()) {
    return fail(i18n::Errorf("archive.restoreTargetRelative", {target}));
  }
  auto unreadable = [&](const char* op, int err) {
    return fail(i18n::Errorf("archive.restoreTargetUnreadable", {target, osError(op, target, err)}));
  };
  std::error_code ec;
  // Looks at the link itself, so that a link to nowhere is told apart from a path where nothing
  // exists.
  const auto own = fs::symlink_status(target, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return unreadable("stat", ec.value());
  if (!fs::exists(own)) return true;
  const auto st = fs::status(target, ec);
  // Stands before the general error test, because a dangling link can set ec too and would be
  // reported as unreadable.
  if (fs::is_symlink(own) && (ec || !fs::exists(st))) {
    return fail(i18n::Errorf("archive.restoreTargetDangling", {target}));
  }
  if (ec) return unreadable("stat", ec.value());
  if (!fs::is_directory(st)) return fail(i18n::Errorf("archive.restoreTargetNotFolder", {target}));
  DIR* d = ::opendir(target.c_str());
  if (d == nullptr) return unreadable("open", errno);
  bool empty = true;
  // readdir returns null both at the end and on failure; only errno tells them apart, so it has to
  // start at zero.
  errno = 0;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    empty = false;
    break;
  }
  // Saved before closedir, which may change errno.
  const int readErr = errno;
  ::closedir(d);
  if (empty && readErr != 0) return unreadable("read", readErr);
  if (!empty) return fail(i18n::Errorf("archive.restoreTargetNotEmpty", {target}));
  return false;
}

// Only proposes a name and creates nothing. For the folder "shop" on 7 March 2024 at 9:05 local
// time it gives "shop 2024-03-07 09-05" below "Quorvel" in the downloads folder.
Result<std::string> Archive::DefaultRestoreDir(const std::string& projectID, const Time& at,
                                              const std::function<Result<std::string>()>& downloadsDir) {
  auto p = st_->Project(projectID);
  if (!p) return fail(p.error());
  auto downloads = downloadsDir();
  if (!downloads) return fail(downloads.error());
  const Civil c = Time::local(at.unixNanos()).civil();
  const std::string name = p->Folder + " " + std::to_string(c.year) + "-" + two(c.month) + "-" +
                           two(c.day) + " " + two(c.hour) + "-" + two(c.minute);
  const std::string parent = *downloads + "/Quorvel";
  const std::string base = parent + "/" + name;
  std::string cand = base;
  // Each round tests the name built in the round before. Round 2 tests the plain name and round
  // 1001 tests "name (1000)", which makes 1000 tries, hence the + 1.
  for (int n = 2; n <= kMaxRestoreDirTries + 1; ++n) {
    std::error_code ec;
    // Does not follow links, so a dangling link counts as a taken name.
    const auto status = fs::symlink_status(cand, ec);
    if (ec == std::errc::no_such_file_or_directory || (!ec && !fs::exists(status))) return cand;
    // A state that cannot be read stays so for every further name (a file where the folder
    // should be, a folder without permission): asking again would only spin.
    if (ec) {
      return fail(i18n::Errorf("archive.restoreDirUnreadable", {parent, osError("stat", cand, ec.value())}));
    }
    // Built from base each time, so numbers do not pile up as "name (2) (3)". Passing base as an
    // argument keeps a "%" in a folder name from being read as a format.
    const Arg args[] = {base, n};
    cand = formatArgs("%s (%d)", args).text;
  }
  return fail(i18n::Errorf("archive.restoreDirTaken", {parent, static_cast<int64_t>(kMaxRestoreDirTries)}));
}

}  // namespace qv::archive
