/*
 * Finds the data folder, loads its JSON document into a shared Store and writes it back. Open
 * fills the document before it hands the Store out, so it takes no lock; later reads copy from the
 * document under the mutex, while the folder path is const and needs none. NoteAppVersion holds
 * the same mutex through its whole compare, copy and commit sequence. The archive path builds on
 * the backup folder, which falls back to one in the user's home.
 */
#include "store/store.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <sys/stat.h>

#include "core/file.h"
#include "core/json.h"
#include "core/log.h"
#include "i18n/catalog.h"
#include "platform/folders.h"

namespace qv::store {
namespace fs = std::filesystem;

namespace {

// The copy just written counts too, as pruning runs after it.
constexpr size_t kKeptVersionCopies = 5;

// "0.5.2" stays; anything but a-z, 0-9, "." and "-" becomes "_"; empty becomes a dated name.
std::string versionFileName(const std::string& version) {
  if (version.empty()) {
    const Civil c = Time::now().civil();
    char buf[32];
    std::snprintf(buf, sizeof buf, "before-%04d-%02d-%02d", c.year, c.month, c.day);
    return buf;
  }
  std::string out = version;
  // In "0.5.2+B1" both "+" and "B" are replaced, giving "0.5.2__1"; a path separator cannot get
  // into the file name either.
  for (char& ch : out) {
    const bool keep = (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '.' || ch == '-';
    if (!keep) ch = '_';
  }
  return out;
}

// Keeps the newest copies in backups/; other files there are never touched.
void pruneVersionCopies(const std::string& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  std::vector<std::pair<fs::file_time_type, fs::path>> copies;
  for (const auto& e : it) {
    // Only files with the prefix that NoteAppVersion gives its copies are candidates for removal.
    if (e.is_directory(ec) || !e.path().filename().string().starts_with("config-")) continue;
    auto mtime = fs::last_write_time(e.path(), ec);
    if (ec) continue;
    copies.emplace_back(mtime, e.path());
  }
  // Newest first, so the loop below starts at the first surplus entry: with 7 copies it removes
  // indexes 5 and 6.
  std::sort(copies.begin(), copies.end(), [](auto& a, auto& b) { return a.first > b.first; });
  for (size_t i = kKeptVersionCopies; i < copies.size(); ++i) fs::remove(copies[i].second, ec);
}

}  // namespace

Result<std::string> DefaultDir() {
  if (const char* env = std::getenv("BACKUP_DATA_DIR"); env != nullptr && *env != '\0') {
    std::error_code ec;
    fs::path abs = fs::absolute(env, ec);
    if (ec) return fail(Error(ec.message()));
    std::string out = abs.lexically_normal().string();
    // Normalizing keeps a final slash: "/srv/x/../data/" becomes "/srv/data/" and loses the slash
    // here, since other paths are made by appending "/..." to this one. The size test keeps a bare
    // "/".
    if (out.size() > 1 && out.back() == '/') out.pop_back();
    return out;
  }
  auto base = platform::appDataDir();
  if (!base) return fail(base.error());
  const std::string dir = *base + "/Quorvel";
  migrateLegacyDir(*base + "/Quorv", dir);
  return dir;
}

void migrateLegacyDir(const std::string& oldDir, const std::string& newDir) {
  std::error_code ec;
  // symlink_status does not follow links, so even a dangling link at the new path blocks the move.
  if (fs::exists(fs::symlink_status(newDir, ec)) && !ec) return;
  if (!fs::is_directory(oldDir, ec)) return;
  fs::rename(oldDir, newDir, ec);  // a failure leaves a fresh data folder to Open
}

Result<std::string> DefaultBackupDir() {
  auto home = platform::homeDir();
  if (!home) return fail(home.error());
  return *home + "/Quorvel";
}

Result<std::shared_ptr<Store>> Store::Open(const std::string& dir) {
  if (auto r = makeDirs(dir, 0700); !r) return fail(i18n::Errorf("store.mkdir", {r.error()}));
  auto st = std::make_shared<Store>(dir);
  // Working copies hold every site's files and .env: only the owner may enter, also in a data
  // folder made before this rule or by hand. A folder the user does not own stays as it is.
  for (const std::string& d : {dir, st->WorkDir()}) {
    if (auto r = closeToOthers(d); !r) logLine("store: " + r.error().text());
  }
  auto bytes = readFile(st->configPath());
  if (!bytes) {
    if (isNotExist(bytes.error())) return st;
    return fail(bytes.error());
  }
  auto j = json::parse(*bytes);
  if (!j) return fail(i18n::Errorf("store.corrupt", {st->configPath(), j.error()}));
  FileData data;
  if (auto r = json::decode(*j, data, ""); !r) {
    return fail(i18n::Errorf("store.corrupt", {st->configPath(), r.error()}));
  }
  st->data_ = std::move(data);
  return st;
}

Result<void> Store::write(const FileData& data) const {
  const std::string text = json::dump(json::encode(data), 2);
  return writeFileAtomic(configPath(), text, 0600, dir_ + "/config.json.tmp");
}

std::string Store::Dir() const { return dir_; }

std::string Store::WorkDir() const { return dir_ + "/work"; }

store::Settings Store::Settings() const {
  std::lock_guard lk(mu_);
  return data_.Settings;
}

Result<std::string> Store::BackupDir() const {
  {
    std::lock_guard lk(mu_);
    if (!data_.Settings.BackupDir.empty()) return data_.Settings.BackupDir;
  }
  return DefaultBackupDir();
}

// Must not lock mu_ around the call: BackupDir locks it, and std::mutex is not recursive.
Result<std::string> Store::ArchivePath() const {
  auto dir = BackupDir();
  if (!dir) return dir;
  return *dir + "/archive";
}

store::Retention Store::RetentionPolicy() const {
  std::lock_guard lk(mu_);
  // A stored policy is used whole, zeros included; the default steps in only when none is stored.
  return data_.Settings.Retention.value_or(kDefaultRetention);
}

Result<std::string> Store::NoteAppVersion(const std::string& version) {
  std::lock_guard lk(mu_);
  const std::string previous = data_.Settings.AppVersion;
  if (version == previous) return std::string();
  // The old bytes must be saved before commit overwrites config.json. A failed copy returns with
  // the new version unrecorded, so the next call tries again.
  if (auto bytes = readFile(configPath())) {
    const std::string dir = dir_ + "/backups";
    if (auto r = makeDirs(dir, 0700); !r) return fail(r.error());
    const std::string copy = dir + "/config-" + versionFileName(previous) + ".json";
    if (auto r = writeFileAtomic(copy, *bytes, 0600); !r) return fail(r.error());
    pruneVersionCopies(dir);
  }
  auto noted = commit([&](FileData& d) -> Result<void> {
    d.Settings.AppVersion = version;
    return ok();
  });
  if (!noted) return fail(noted.error());
  // Also empty when the document held no version before, so an empty result alone does not prove
  // that nothing changed.
  return previous;
}

}  // namespace qv::store
