// The configuration store: the data folder and the one JSON document in it. It owns the only
// copy of the settings, servers and projects; reads hand out copies, and every change is
// validated, written to config.json and only then applied in memory, before the operation
// returns: a change whose save fails leaves the document in memory and on disk as it was.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/time.h"
#include "store/records.h"

namespace qv::store {

// The data folder: $BACKUP_DATA_DIR made absolute, else "Quorvel" in the roaming
// application-data folder (after moving the earlier "Quorv" folder into place).
Result<std::string> DefaultDir();
// Renames `oldDir` to `newDir` when only the old one exists; failures are ignored.
void migrateLegacyDir(const std::string& oldDir, const std::string& newDir);
// The folder "Quorvel" in the user's home folder.
Result<std::string> DefaultBackupDir();

// 16 lower-case hexadecimal digits from 8 random bytes.
Result<std::string> newID();
// A folder name for a project's working copy that is safe on every disk.
std::string folderName(std::string_view name);
Result<void> normalize(Server& s);
Result<void> normalizeProject(Project& p);

inline const Retention kDefaultRetention{.Last = 3, .Daily = 7, .Weekly = 4, .Monthly = 12};

class Store {
 public:
  // Creates the data folder when needed and reads config.json (a missing file is an empty
  // document). A file that does not decode is "store.corrupt" and is left untouched.
  static Result<std::shared_ptr<Store>> Open(const std::string& dir);

  std::string Dir() const;
  std::string WorkDir() const;
  store::Settings Settings() const;
  Result<std::string> BackupDir() const;
  Result<std::string> ArchivePath() const;
  store::Retention RetentionPolicy() const;
  // Records the running version; on a change the old file is copied into backups/ first.
  // Returns the previous version, empty when nothing changed.
  Result<std::string> NoteAppVersion(const std::string& version);

  // Servers.
  std::vector<store::Server> Servers() const;
  Result<store::Server> Server(const std::string& id) const;
  Result<store::Server> SaveServer(store::Server s);
  Result<void> DeleteServer(const std::string& id);
  Result<store::Server> SetServerSetup(const std::string& id, const std::string& user,
                                       std::optional<ServerSetup> setup);
  Result<void> SetCheck(const std::string& id, const CheckInfo& check);
  // Switches a server to or from the setup account in one save: the server's login, method,
  // key file and setup record, its last check cleared, and the given projects' folders and
  // database settings (projects that no longer exist are skipped). Nothing changes when the
  // save fails.
  struct SetupSwitch {
    std::string User;
    std::string AuthType;
    std::string KeyPath;
    std::optional<ServerSetup> Setup;
    std::map<std::string, ProjectPrev> Projects;  // by project ID: the folder and database to store
  };
  Result<store::Server> SwitchSetup(const std::string& id, const SetupSwitch& sw);

  // Projects.
  std::vector<store::Project> Projects() const;
  Result<store::Project> Project(const std::string& id) const;
  Result<store::Project> SaveProject(store::Project p);
  Result<void> DeleteProject(const std::string& id);
  Result<void> SetProjectAccess(const std::string& id, const std::string& root, const DBConfig& db);
  Result<store::Project> SetProjectRun(const std::string& id, const RunInfo& run);

  // Archive copies.
  std::vector<CopyTarget> Copies() const;
  Result<CopyTarget> Copy(const std::string& id) const;
  Result<CopyTarget> SaveCopy(CopyTarget c);
  Result<void> DeleteCopy(const std::string& id);
  // A status that cannot be saved is kept nowhere; the copy's next update sets it again.
  void SetCopyStatus(const std::string& id, const CheckInfo& status);

  // Settings.
  Result<void> SetLanguage(const std::string& code);
  Result<void> SetBackupDir(const std::string& path);
  Result<void> SetRetention(const store::Retention& r);
  Result<void> SetTelegram(const store::Telegram& t);
  Result<void> SetDesktopNotifyOK(bool on);
  // Both within 1…kMaxParallelRuns, else "store.runLimitRange" and nothing changes.
  Result<void> SetRunLimits(int total, int perServer);
  Result<void> SetLastPrune(const Time& at);
  Result<void> SetLastCheck(const CheckInfo& c);
  Result<void> SetUpdates(const store::Updates& u);

  explicit Store(std::string dir) : dir_(std::move(dir)) {}

 private:
  // Every change goes through here, with mu_ held: `change` edits a copy of the document and
  // returns its result, the copy is written to the file, and only then it replaces the document.
  // A failed change or a failed save leaves everything as it was.
  template <class F>
  auto commit(F&& change) -> decltype(change(std::declval<FileData&>())) {
    FileData next = data_;
    auto r = change(next);
    if (!r) return r;
    if (auto w = write(next); !w) return fail(w.error());
    data_ = std::move(next);
    return r;
  }
  Result<void> write(const FileData& data) const;
  Result<void> normalizeCopy(CopyTarget& c) const;
  std::string configPath() const { return dir_ + "/config.json"; }

  mutable std::mutex mu_;
  const std::string dir_;
  FileData data_;
};

}  // namespace qv::store
