#include "archive/archive.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>

#include "core/file.h"
#include "core/strings.h"
#include "i18n/catalog.h"

namespace qv::archive {
namespace fs = std::filesystem;

namespace {

constexpr auto kPruneEvery = std::chrono::seconds(604800);

Result<restic::Binary> findBinary(const std::string& dataDir) {
  auto bin = restic::EnsureBinary(dataDir);
  if (!bin) return fail(bin.error());
  auto v = restic::CheckVersion(Context::background().withTimeout(std::chrono::seconds(30)), *bin);
  if (!v) return fail(v.error());
  return restic::Binary{*bin, *v};
}

// Whether the local archive at `path` holds a lock file; true also when that cannot be told.
bool hasLocks(const std::string& path) {
  std::error_code ec;
  fs::directory_iterator it(fs::path(path) / "locks", ec);
  if (ec) return true;
  return it != fs::directory_iterator();
}

// What the last forget of a project's snapshots left in the archive, and under which rules: from
// it and the snapshots taken since, a run tells whether the rules can remove anything now
// without opening the archive a second time.
struct ForgetState {
  using JsonRecord = void;
  std::string Repo;
  store::Retention Retention;
  std::vector<Time> Kept;
};
template <class V, class R>
  requires store::RecordOf<R, ForgetState>
void visitFields(V& v, R& r) {
  v("repo", r.Repo);
  v("retention", r.Retention);
  v("kept", r.Kept);
}

// The file is small: one time per kept snapshot. A bigger one is not ours.
constexpr size_t kForgetStateMax = 1 << 20;

std::string forgetStatePath(const std::string& dataDir, const std::string& tag) {
  std::string name;
  for (const char ch : tag) name += std::isalnum(static_cast<unsigned char>(ch)) || ch == '-' ? ch : '_';
  return dataDir + "/retention/" + name + ".json";
}

// The state for `repo`; none when missing, unreadable or for another archive.
std::optional<ForgetState> loadForgetState(const std::string& path, const std::string& repo) {
  auto text = readFile(path);
  if (!text || text->size() > kForgetStateMax) return std::nullopt;
  auto j = json::parse(*text);
  if (!j) return std::nullopt;
  ForgetState st;
  if (!json::decode(*j, st, "")) return std::nullopt;
  if (st.Repo != repo) return std::nullopt;
  return st;
}

void saveForgetState(const std::string& path, const ForgetState& st) {
  if (!makeDirs(fs::path(path).parent_path().string(), 0700)) return;
  (void)writeFileAtomic(path, json::dump(json::encode(st)), 0600);
}

}  // namespace

ProjectArchiver::ProjectArchiver(std::shared_ptr<archive::Archive> a, std::string tag)
    : a_(std::move(a)), tag_(std::move(tag)) {}

Result<backup::ArchiveResult> ProjectArchiver::Archive(const Context& ctx, const std::string& dir,
                                                     backup::Reporter& rep) {
  auto hold = ArchiveHold::take(ctx, *a_);
  if (!hold) return fail(hold.error());
  auto repo = a_->ready(ctx, &rep);
  if (!repo) return fail(repo.error());
  // A lock left by a killed earlier run must not stop this one. Unlocking opens the archive, which
  // costs a key derivation, so it runs only when a lock is there.
  if (hasLocks(repo->Path)) (void)repo->Unlock(ctx);
  if (auto e = ctx.err()) return fail(*e);

  cleanOSJunk(dir + "/db");
  std::vector<std::string> paths;
  for (const char* name : {"files", "db", "manifest.tsv"}) {
    std::error_code ec;
    if (fs::exists(fs::path(dir) / name, ec)) paths.emplace_back(name);
  }

  rep.Log(backup::LogLevel::Info, i18n::T("run.archiveSaving"));
  rep.Report({"archive", 0, 0});
  std::vector<std::string> warnings;
  auto sum = repo->Backup(
      ctx, dir, paths,
      [&](const restic::BackupStatus& s) { rep.Report({"archive", s.BytesDone, s.TotalBytes}); },
      {tag_}, warnings);
  for (size_t i = 0; i < warnings.size() && i < 5; ++i) {
    rep.Log(backup::LogLevel::Warn, i18n::T("run.archiveFileWarn", {warnings[i]}));
  }
  if (!sum) return fail(friendlyArchiveError(sum.error()));
  rep.Log(backup::LogLevel::OK, i18n::T("run.archiveSaved", {sum->SnapshotID.substr(0, 8), sum->FilesNew,
                                              sum->FilesChanged,
                                              backup::FormatBytes(sum->DataAddedPacked)}));

  bool pruned = false;
  // Forget opens the archive again (a key derivation, a lock, the snapshot list), so it runs only
  // when the rules can remove something now, when they changed since the last forget, or when
  // what the last forget kept is not known here.
  const store::Retention policy = a_->store()->RetentionPolicy();
  const std::string statePath = forgetStatePath(a_->dataDir(), tag_);
  auto state = loadForgetState(statePath, repo->Path);
  if (state && state->Retention == policy && !sum->Start.isZero()) {
    state->Kept.push_back(sum->Start);
    if (!restic::retentionRemoves(state->Kept, policy)) {
      saveForgetState(statePath, *state);
      a_->syncCopies(ctx, *repo, tag_, pruned, rep);
      return backup::ArchiveResult{sum->SnapshotID, sum->DataAddedPacked};
    }
  }
  (void)::unlink(statePath.c_str());  // a forget cut short leaves the archive's state unknown
  std::vector<Time> kept;
  auto removed = repo->Forget(ctx, tag_, policy, &kept);
  if (removed) saveForgetState(statePath, ForgetState{.Repo = repo->Path, .Retention = policy, .Kept = kept});
  if (!removed) {
    rep.Log(backup::LogLevel::Warn, i18n::T("run.archiveFailed", {friendlyArchiveError(removed.error())}));
  } else if (*removed > 0) {
    rep.Log(backup::LogLevel::Info, i18n::T("run.archiveForget", {*removed}));
    const Time last = a_->store()->Settings().LastPrune;
    if (last.isZero() || Time::now() - last > kPruneEvery) {
      rep.Log(backup::LogLevel::Info, i18n::T("run.archivePrune"));
      if (auto p = repo->Prune(ctx); !p) {
        rep.Log(backup::LogLevel::Warn, i18n::T("run.archiveFailed", {friendlyArchiveError(p.error())}));
      } else {
        (void)a_->store()->SetLastPrune(Time::now());
        pruned = true;
      }
    }
  }
  a_->syncCopies(ctx, *repo, tag_, pruned, rep);
  return backup::ArchiveResult{sum->SnapshotID, sum->DataAddedPacked};
}

Archive::Archive(std::shared_ptr<store::Store> st, std::shared_ptr<secret::Store> secrets, std::string dataDir,
                 BinaryFinder find)
    : st_(std::move(st)),
      secrets_(std::move(secrets)),
      dataDir_(std::move(dataDir)),
      find_(find ? std::move(find) : BinaryFinder(findBinary)) {}

Result<std::string> Archive::binary() {
  std::call_once(binOnce_, [&] { bin_ = find_(dataDir_); });
  if (!*bin_) return fail(bin_->error());
  return (*bin_)->Path;
}

std::string Archive::resticVersion() {
  if (!binary()) return {};
  return (*bin_)->Version;
}

Result<restic::Repo> Archive::repo() {
  auto bin = binary();
  if (!bin) return fail(bin.error());
  auto path = st_->ArchivePath();
  if (!path) return fail(path.error());
  restic::Repo r;
  r.Bin = *bin;
  r.Path = *path;
  r.CacheDir = dataDir_ + "/cache/restic";
  auto pw = secrets_->Get(passwordKey(*path));
  if (pw) {
    r.Password = *pw;
  } else if (!is(pw.error(), secret::ErrNotFound)) {
    return fail(pw.error());
  }
  return r;
}

Result<restic::Repo> Archive::copyRepo(const store::CopyTarget& c) {
  auto r = repo();
  if (!r) return r;
  if (c.Kind == "folder") {
    // The folder is the drive or share itself: when it is gone (unplugged), nothing is made in
    // its place on the system disk.
    std::error_code ec;
    if (!std::filesystem::is_directory(c.Path, ec)) return fail(i18n::Errorf("run.archiveUnavailable", {c.Path}));
    r->Path = c.Path + "/Quorvel-archive";
  } else if (c.Kind == "server") {
    auto opt = restic::SftpCommandOption(self(), c.ServerID);
    if (!opt) return fail(opt.error());
    r->Path = "sftp:" + c.ServerID + ":" + c.Path;
    r->Options = {*opt};
    r->Env.push_back("BACKUP_DATA_DIR=" + dataDir_);
  } else if (c.Kind == "s3") {
    auto key = secrets_->Get(copyS3Key(c.ID));
    if (!key || key->empty()) return fail(i18n::Errorf("archive.copyNoS3Key"));
    r->Path = "s3:" + c.Endpoint + "/" + c.Bucket + "/" + c.Prefix;
    r->Env.push_back("AWS_ACCESS_KEY_ID=" + c.KeyID);
    r->Env.push_back("AWS_SECRET_ACCESS_KEY=" + *key);
    if (!c.Region.empty()) r->Env.push_back("AWS_DEFAULT_REGION=" + c.Region);
  } else {
    return fail(i18n::Errorf("store.copyKind"));
  }
  auto pw = secrets_->Get(copyPasswordKey(c.ID));
  if (pw && !pw->empty()) {
    r->Password = *pw;
  } else if (!pw && !is(pw.error(), secret::ErrNotFound)) {
    return fail(pw.error());
  }
  return r;
}

Result<bool> Archive::copyCreated(const std::string& copyID) {
  auto pw = secrets_->Get(copyPasswordKey(copyID));
  if (pw) return !pw->empty();
  if (is(pw.error(), secret::ErrNotFound)) return false;
  return fail(pw.error());
}

Result<void> Archive::probeCopy(const Context& ctx, const restic::Repo& copy) const {
  return copy.Probe(ctx, copyProbeLimit_);
}

Result<void> Archive::syncCopy(const Context& ctx, const restic::Repo& archive, const std::string& tag,
                               bool prune, backup::Reporter* rep, const store::CopyTarget& c) {
  auto r = copyRepo(c);
  if (!r) return fail(r.error());
  auto created = copyCreated(c.ID);
  if (!created) return fail(created.error());
  auto probe = probeCopy(ctx, *r);
  if (auto e = ctx.err()) return fail(*e);
  if (!probe && is(probe.error(), restic::ErrRepoNotExist)) {
    // A copy that was made once and is gone now is not started afresh: its place may be another
    // disk mounted there, or a mistyped bucket that would quietly begin an empty copy. A copy
    // with a stored password and no status yet was never made: its first update was stopped
    // while creating it, and it is created again with that password.
    if (*created && c.Status) return fail(i18n::Errorf("archive.copyMissing", {copyPlace(c)}));
    if (rep != nullptr) rep->Log(backup::LogLevel::Info, i18n::T("run.copyInit", {c.Name}));
    // The password goes into the store before the repository exists: a repository whose only
    // password is stored nowhere would be lost.
    if (!*created) {
      if (auto s = secrets_->Set(copyPasswordKey(c.ID), r->Password); !s) return fail(s.error());
    }
    if (auto i = r->InitCopy(ctx, archive); !i) {
      // Whatever init left at the place opens only with that password; it is given up only when
      // nothing is there. The look is part of the run: a stopped run keeps the password (and
      // the copy no status), and the next update creates the copy again.
      if (auto e = ctx.err()) return fail(*e);
      if (auto again = probeCopy(ctx, *r); !again && is(again.error(), restic::ErrRepoNotExist)) {
        (void)secrets_->Set(copyPasswordKey(c.ID), "");
      }
      if (auto e = ctx.err()) return fail(*e);
      return fail(friendlyArchiveError(i.error()));
    }
  } else if (!probe) {
    return fail(friendlyArchiveError(probe.error()));
  } else if (!*created) {
    // An existing copy that opens with the archive's password keeps it as its own from now on,
    // so a later change of the archive password does not lock it out.
    if (auto s = secrets_->Set(copyPasswordKey(c.ID), r->Password); !s) return fail(s.error());
  }
  (void)r->Unlock(ctx);
  if (auto e = ctx.err()) return fail(*e);
  if (auto cp = r->CopyFrom(ctx, archive, tag); !cp) return fail(friendlyArchiveError(cp.error()));
  if (!tag.empty()) {
    if (auto f = r->Forget(ctx, tag, st_->RetentionPolicy()); !f) return fail(friendlyArchiveError(f.error()));
  }
  if (prune) {
    if (auto p = r->Prune(ctx); !p) return fail(friendlyArchiveError(p.error()));
  }
  return ok();
}

void Archive::syncCopies(const Context& ctx, const restic::Repo& archive, const std::string& tag,
                         bool pruned, backup::Reporter& rep) {
  for (const store::CopyTarget& c : st_->Copies()) {
    if (!c.Enabled) continue;
    if (ctx.err()) return;
    rep.Log(backup::LogLevel::Info, i18n::T("run.copySaving", {c.Name}));
    store::CheckInfo status;
    status.At = Time::now();
    auto r = syncCopy(ctx, archive, tag, pruned, &rep, c);
    if (!r && ctx.err()) return;  // the copy stays as it was known
    if (r) {
      status.Status = store::CheckStatus::OK;
      rep.Log(backup::LogLevel::OK, i18n::T("run.copyDone", {c.Name}));
    } else {
      status.Status = store::CheckStatus::Error;
      status.Message = r.error().text();
      rep.Log(backup::LogLevel::Warn, i18n::T("run.copyFailed", {c.Name, r.error()}));
    }
    st_->SetCopyStatus(c.ID, status);
  }
}

std::string Archive::copyPlace(const store::CopyTarget& c) const {
  if (c.Kind == "folder") return c.Path + "/Quorvel-archive";
  if (c.Kind == "server") {
    auto s = st_->Server(c.ServerID);
    return (s ? s->Name : c.ServerID) + ": " + c.Path;
  }
  return c.Endpoint + "/" + c.Bucket + "/" + c.Prefix;
}

Result<restic::Repo> Archive::ready(const Context& ctx, backup::Reporter* rep) {
  auto r = repo();
  if (!r) return r;
  auto folder = backupFolder(*st_);
  if (!folder) return fail(folder.error());
  const std::string backupDir = fs::path(r->Path).parent_path().string();

  if (!r->Exists()) {
    if (r->Password.empty()) {
      r->Password = secret::NewPassword();
      if (auto s = secrets_->Set(passwordKey(r->Path), r->Password); !s) return fail(s.error());
    }
    if (rep != nullptr) rep->Log(backup::LogLevel::Info, i18n::T("run.archiveInit", {r->Path}));
    if (auto i = r->Init(ctx); !i) return fail(friendlyArchiveError(i.error()));
    (void)writeArchiveReadme(backupDir, secrets_->Where(passwordKey(r->Path)));
  } else if (r->Password.empty()) {
    return fail(i18n::Errorf("run.archiveNoPassword"));
  }
  return r;
}

std::shared_ptr<backup::Archiver> Archive::For(const std::string& projectID) {
  return std::make_shared<ProjectArchiver>(shared_from_this(), "qv:" + projectID);
}

bool Archive::TryHold() {
  std::lock_guard lk(lockMu_);
  if (held_) return false;
  held_ = true;
  return true;
}

Result<void> Archive::Hold(const Context& ctx) {
  std::unique_lock lk(lockMu_);
  if (auto r = waitUntil(ctx, lk, lockFreed_, [this] { return !held_; }); !r) return r;
  held_ = true;
  return ok();
}

void Archive::Release() {
  {
    std::lock_guard lk(lockMu_);
    held_ = false;
  }
  lockFreed_.notify_one();
}

std::string Archive::self() const {
  if (!selfExe_.empty()) return selfExe_;
  std::error_code ec;
  auto p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  auto resolved = fs::canonical(p, ec);
  return ec ? p.string() : resolved.string();
}

Result<std::string> backupFolder(const store::Store& st) {
  auto dir = st.BackupDir();
  if (!dir) return dir;
  // Only the folder itself is made; the folder it is in must be there. A missing parent is an
  // unmounted drive, and a fresh archive must not be started on the disk underneath.
  if (::mkdir(dir->c_str(), 0755) != 0 && errno != EEXIST) {
    return fail(i18n::Errorf("run.archiveUnavailable", {*dir}));
  }
  std::error_code ec;
  if (!fs::is_directory(*dir, ec)) return fail(i18n::Errorf("run.archiveUnavailable", {*dir}));
  return dir;
}

Error friendlyArchiveError(const Error& err) {
  if (is(err, restic::ErrWrongPassword)) return i18n::Errorf("run.archiveWrongPassword");
  if (is(err, restic::ErrLocked)) return i18n::Errorf("run.archiveLocked");
  // restic's own words for a full disk end a long line of paths; the user needs the cause first.
  if (err.text().find("no space left on device") != std::string::npos) return i18n::Errorf("run.archiveNoSpace", {err});
  return err;
}

void cleanOSJunk(const std::string& dir) {
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const std::string l = asciiLower(name);
    if (l == ".ds_store" || l == "thumbs.db" || l == "desktop.ini" || name.starts_with("._")) {
      std::error_code rm;
      fs::remove_all(it->path(), rm);
    }
  }
}

Result<void> writeArchiveReadme(const std::string& backupDir, const std::string& passwordWhere) {
  const std::string where = i18n::T(passwordWhere == "file" ? "archive.readmeFile" : "archive.readmeKeyring");
  return writeFileAtomic(backupDir + "/README.txt", i18n::T("archive.readme", {where}), 0644);
}

}  // namespace qv::archive
