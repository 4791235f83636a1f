// The archive service: mostly against real restic, with a fake file manager.
#include "app/archive_service.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "core/file.h"
#include "i18n/catalog.h"
#include "platform/open.h"
#include "secret/fallback.h"
#include "support/as_nobody.h"
#include "support/env.h"
#include "support/memory_keyring.h"
#include "support/undeletable.h"
#include "support/recorder.h"
#include "support/temp_dir.h"
#include "support/tz.h"
#include "support/catalog.h"

namespace qv::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void put(const std::string& path, const std::string& data) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

using qv::testing::keyOf;

std::map<std::string, std::string> tree(const std::string& root) {
  std::map<std::string, std::string> out;
  for (auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) out[fs::relative(e.path(), root).string()] = *readFile(e.path().string());
  }
  return out;
}

class ArchiveServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    st = *store::Store::Open(tmp / "data");
    ASSERT_TRUE(st->SetBackupDir(tmp / "backup"));
    secrets = std::make_shared<secret::File>(tmp / "data");
    archive = std::make_shared<Archive>(st, secrets, tmp / "data");
    svc = std::make_unique<ArchiveService>(
        archive,
        [this](const std::string& p) -> Result<void> {
          opened.push_back(p);
          return ok();
        },
        [this](const std::string& name, const json::Json& p) {
          {
            std::lock_guard lk(mu);
            events.emplace_back(name, p);
          }
          if (onEvent) onEvent(name, p);
        });
    work = tmp / "work";
    put(work + "/files/index.php", "<?php echo 1;");
    put(work + "/files/img/logo.png", std::string(300000, 'p'));
    put(work + "/db/dump.sql", "CREATE TABLE t (x int);");
    put(work + "/manifest.tsv", "path\tsize\n");
  }

  std::string snapshot(const std::string& project = "p1") {
    testing::Recorder rec;
    auto r = archive->For(project)->Archive(Context::background(), work, rec);
    EXPECT_TRUE(r) << r.error().text() << rec.dump();
    return r ? r->SnapshotID : "";
  }

  testing::TempDir tmp;
  std::shared_ptr<store::Store> st;
  std::shared_ptr<secret::File> secrets;
  std::shared_ptr<Archive> archive;
  std::unique_ptr<ArchiveService> svc;
  std::string work;
  std::mutex mu;
  std::vector<std::pair<std::string, json::Json>> events;
  // Called with each event after it is recorded, on the thread that sent it.
  std::function<void(const std::string&, const json::Json&)> onEvent;
  std::vector<std::string> opened;
};

TEST_F(ArchiveServiceTest, SnapshotsAreEmptyBeforeTheArchiveThenNewestFirst) {
  auto none = svc->Snapshots(Context::background(), "", "p1");
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_TRUE(none->empty());
  EXPECT_FALSE(fs::exists(tmp / "backup/archive"));

  const std::string first = snapshot();
  put(work + "/files/new.txt", "new");
  const std::string second = snapshot();
  snapshot("p2");
  auto list = svc->Snapshots(Context::background(), "", "p1");
  ASSERT_TRUE(list) << list.error().text();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].ID, second);
  EXPECT_EQ((*list)[1].ID, first);
  EXPECT_EQ((*list)[0].New, 1);
  EXPECT_EQ((*list)[1].Files, 4);
  const json::Json j = encode((*list)[0]);
  EXPECT_FALSE(j.contains("original"));
  EXPECT_EQ(j["id"], second);
}

// A folder copy is browsed by its ID once it is created (its password stored), with its own
// password; before that, and for an unknown ID, the caller gets a text of ours, not restic's.
TEST_F(ArchiveServiceTest, AFolderCopyIsBrowsedByItsIDOnceCreated) {
  const std::string snap = snapshot();
  fs::create_directories(tmp / "drive");
  store::CopyTarget t;
  t.Kind = "folder";
  t.Path = tmp / "drive";
  t.Enabled = true;
  auto c = st->SaveCopy(t);
  ASSERT_TRUE(c) << c.error().text();
  const auto bg = Context::background();

  auto before = svc->Snapshots(bg, c->ID, "p1");
  ASSERT_FALSE(before);
  EXPECT_EQ(keyOf(before.error()), "archive.copyNotCreated");
  EXPECT_FALSE(fs::exists(tmp / "drive/Quorvel-archive"));
  auto unknown = svc->Snapshots(bg, "nosuchcopy", "p1");
  ASSERT_FALSE(unknown);
  EXPECT_NE(keyOf(unknown.error()), "archive.copyNotCreated");

  // Created the way an update creates it: password stored, then restic's init and copy.
  ASSERT_TRUE(secrets->Set(Archive::copyPasswordKey(c->ID), "copy password 1"));
  auto main = archive->repo();
  auto copy = archive->copyRepo(*c);
  ASSERT_TRUE(main && copy);
  EXPECT_EQ(copy->Path, tmp / "drive/Quorvel-archive");
  EXPECT_EQ(copy->Password, "copy password 1");
  ASSERT_TRUE(copy->InitCopy(bg, *main));
  ASSERT_TRUE(copy->CopyFrom(bg, *main, ""));

  auto list = svc->Snapshots(bg, c->ID, "p1");
  ASSERT_TRUE(list) << list.error().text();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].Original, snap);
  auto there = svc->Ls(bg, c->ID, (*list)[0].ID, "/files");
  auto here = svc->Ls(bg, "", snap, "/files");
  ASSERT_TRUE(there && here);
  ASSERT_EQ(there->size(), here->size());
  for (size_t i = 0; i < here->size(); ++i) EXPECT_EQ((*there)[i].Name, (*here)[i].Name);

  // Unplugged (the mount folder gone): our text, and nothing made in its place.
  fs::rename(tmp / "drive", tmp / "unplugged");
  auto away = svc->Snapshots(bg, c->ID, "p1");
  ASSERT_FALSE(away);
  EXPECT_EQ(keyOf(away.error()), "run.archiveUnavailable");
  EXPECT_FALSE(fs::exists(tmp / "drive"));
}

TEST_F(ArchiveServiceTest, RestoreIntoEmptyOrNewFoldersOnlyWithProgressEvents) {
  const std::string id = snapshot();
  put(tmp / "full/keep.txt", "something");
  auto refused = svc->Restore(Context::background(), "", id, "/", false, tmp / "full");
  ASSERT_FALSE(refused);
  EXPECT_EQ(keyOf(refused.error()), "archive.restoreTargetNotEmpty");
  EXPECT_EQ(tree(tmp / "full").size(), 1u);

  auto all = svc->Restore(Context::background(), "", id, "/", false, tmp / "new/deeper");
  ASSERT_TRUE(all) << all.error().text();
  EXPECT_EQ(tree(tmp / "new/deeper"), tree(work));
  EXPECT_EQ(all->Target, tmp / "new/deeper");
  EXPECT_EQ(all->Files, 7);  // restic counts the three folders too
  {
    std::lock_guard lk(mu);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().first, "restore:progress");
    EXPECT_EQ(events.back().second["done"], all->Bytes);
    EXPECT_EQ(events.back().second["total"], all->Bytes);
    EXPECT_EQ(events.back().second["target"], tmp / "new/deeper");
  }

  fs::create_directories(tmp / "empty");
  auto file = svc->Restore(Context::background(), "", id, "/files/img/logo.png", false, tmp / "empty");
  ASSERT_TRUE(file) << file.error().text();
  EXPECT_EQ(tree(tmp / "empty"), (std::map<std::string, std::string>{{"logo.png", std::string(300000, 'p')}}));
}

// One restore per folder at a time, however the folder is written; the progress names the folder as
// the call did, so each window takes only its own restore's reports.
TEST_F(ArchiveServiceTest, ASecondRestoreIntoAFolderBeingFilledIsRefused) {
  const std::string id = snapshot();
  const std::string target = tmp / "dl/site";
  std::optional<Result<RestoreResult>> second;
  onEvent = [&](const std::string& name, const json::Json&) {
    if (name == "restore:progress" && !second) {
      second = svc->Restore(Context::background(), "", id, "/", false, tmp / "dl/./site/");
    }
  };
  auto first = svc->Restore(Context::background(), "", id, "/", false, target);
  onEvent = nullptr;
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_TRUE(second.has_value());
  ASSERT_FALSE(*second);
  EXPECT_EQ(keyOf(second->error()), "archive.restoreTargetBusy");
  EXPECT_EQ(tree(target), tree(work));
  {
    std::lock_guard lk(mu);
    for (const auto& [name, p] : events) {
      if (name == "restore:progress") {
        EXPECT_EQ(p["target"], target);
      }
    }
  }
  // Once it ended the folder is free again: refused now only because it holds the files.
  auto again = svc->Restore(Context::background(), "", id, "/", false, target + "/");
  ASSERT_FALSE(again);
  EXPECT_EQ(keyOf(again.error()), "archive.restoreTargetNotEmpty");
}

// restic's listing carries names as UTF-8, so a name that is not has no path the page could
// restore it by: restic then restores nothing and says so with success.
TEST_F(ArchiveServiceTest, AFileRestoreThatRestoresNothingIsAnErrorAndLeavesNoFolder) {
  const std::string odd = "files/caf\xe9 \xff.txt";
  put(work + "/" + odd, "latin-1 name");
  put(work + "/files/a*.php", "star");
  put(work + "/files/ab.php", "plain");
  const std::string id = snapshot();
  auto files = svc->Ls(Context::background(), "", id, "/files");
  ASSERT_TRUE(files) << files.error().text();
  std::string listed;
  for (const auto& n : *files) {
    if (n.Name.starts_with("caf")) listed = n.Path;
  }
  ASSERT_FALSE(listed.empty());
  ASSERT_NE(listed, "/" + odd);  // what the page gets is not the name on disk

  const std::string target = tmp / "dl/odd";
  auto none = svc->Restore(Context::background(), "", id, listed, false, target);
  ASSERT_FALSE(none);
  EXPECT_EQ(keyOf(none.error()), "archive.restoreNothing");
  EXPECT_NE(none.error().text().find("/files"), std::string::npos);
  EXPECT_FALSE(fs::exists(target));
  // An empty folder the user chose stays.
  fs::create_directories(tmp / "chosen");
  ASSERT_FALSE(svc->Restore(Context::background(), "", id, listed, false, tmp / "chosen"));
  EXPECT_TRUE(fs::is_directory(tmp / "chosen"));

  // Its folder brings it back byte-exact, and a pattern character matches only itself.
  auto folder = svc->Restore(Context::background(), "", id, "/files", true, target);
  ASSERT_TRUE(folder) << folder.error().text();
  EXPECT_EQ(*readFile(target + "/caf\xe9 \xff.txt"), "latin-1 name");
  auto star = svc->Restore(Context::background(), "", id, "/files/a*.php", false, tmp / "star");
  ASSERT_TRUE(star) << star.error().text();
  EXPECT_EQ(tree(tmp / "star"), (std::map<std::string, std::string>{{"a*.php", "star"}}));
}

// A disk that fills up: restic's own message, what it wrote stays, and a retry into it is refused.
TEST_F(ArchiveServiceTest, ARestoreOntoAFullDiskFailsAndItsFolderIsNotReused) {
  const std::string disk = tmp / "small";
  fs::create_directories(disk);
  if (::geteuid() != 0 || ::system(("mount -t tmpfs -o size=128k qv-test '" + disk + "' 2>/dev/null").c_str()) != 0) {
    GTEST_SKIP() << "needs root to mount a small disk";
  }
  struct Unmount {
    std::string d;
    ~Unmount() { (void)!::system(("umount '" + d + "'").c_str()); }
  } unmount{disk};
  const std::string id = snapshot();
  auto full = svc->Restore(Context::background(), "", id, "/files", true, disk + "/site");
  ASSERT_FALSE(full);
  EXPECT_NE(full.error().text().find("no space left on device"), std::string::npos) << full.error().text();
  ASSERT_TRUE(fs::is_directory(disk + "/site"));
  EXPECT_FALSE(fs::is_empty(disk + "/site"));
  auto again = svc->Restore(Context::background(), "", id, "/files", true, disk + "/site");
  ASSERT_FALSE(again);
  EXPECT_EQ(keyOf(again.error()), "archive.restoreTargetNotEmpty");
}

TEST_F(ArchiveServiceTest, CheckRecordsItsOutcomeButNotACancellation) {
  std::string big(8 << 20, '\0');
  std::ifstream("/dev/urandom", std::ios::binary).read(big.data(), static_cast<long>(big.size()));
  for (int i = 0; i < 4; ++i) put(work + "/files/big" + std::to_string(i), big + std::to_string(i));
  snapshot();

  auto c = svc->Check(Context::background());
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(c->Status, store::CheckStatus::OK);
  EXPECT_EQ(c->Message, i18n::T("archive.checkOK", {5}));
  ASSERT_TRUE(st->Settings().LastCheck.has_value());
  const store::CheckInfo stored = *st->Settings().LastCheck;
  EXPECT_EQ(stored.At, c->At);

  Context ctx = Context::background().withCancel();
  std::jthread canceller([&](std::stop_token stop) {
    for (int i = 0; i < 30 && !stop.stop_requested(); ++i) std::this_thread::sleep_for(10ms);
    ctx.cancel();
  });
  const auto t0 = std::chrono::steady_clock::now();
  auto cancelled = svc->Check(ctx);
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(is(cancelled.error(), ErrCanceled));
  EXPECT_LT(took, 3s);
  EXPECT_EQ(st->Settings().LastCheck->At, stored.At);

  // A failed check is a result, and it is stored.
  ASSERT_TRUE(secrets->Set("archive:" + tmp / "backup/archive", "wrong password"));
  auto bad = svc->Check(Context::background());
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->Status, store::CheckStatus::Error);
  EXPECT_EQ(bad->Message, i18n::T("run.archiveWrongPassword"));
  EXPECT_EQ(st->Settings().LastCheck->Status, store::CheckStatus::Error);
}

TEST_F(ArchiveServiceTest, PasswordsBeforeAndAfterTheArchiveExists) {
  const std::string key = "archive:" + tmp / "backup/archive";
  auto shortOne = svc->ChangePassword(Context::background(), "  12345678901  ");
  ASSERT_FALSE(shortOne);
  EXPECT_EQ(keyOf(shortOne.error()), "archive.passwordShort");
  EXPECT_NE(shortOne.error().text().find("12"), std::string::npos);

  // Twelve Cyrillic letters are 24 bytes and twelve characters: accepted, and only stored.
  const std::string cyr = "абвгдеёжзийк";
  ASSERT_TRUE(svc->ChangePassword(Context::background(), cyr));
  EXPECT_EQ(*secrets->Get(key), cyr);
  EXPECT_EQ(*svc->RevealPassword(), cyr);
  snapshot();  // the first snapshot makes the archive with it
  EXPECT_EQ(*secrets->Get(key), cyr);

  ASSERT_TRUE(svc->ChangePassword(Context::background(), "twelve chars"));
  EXPECT_EQ(*secrets->Get(key), "twelve chars");
  auto repo = archive->repo();
  ASSERT_TRUE(repo && repo->Verify(Context::background()));

  auto wrong = svc->SetPassword(Context::background(), "not the password");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(keyOf(wrong.error()), "run.archiveWrongPassword");
  EXPECT_EQ(*secrets->Get(key), "twelve chars");
  EXPECT_EQ(keyOf(svc->SetPassword(Context::background(), "   ").error()), "archive.passwordEmpty");
  ASSERT_TRUE(secrets->Set(key, ""));
  ASSERT_TRUE(svc->SetPassword(Context::background(), " twelve chars\n"));
  EXPECT_EQ(*secrets->Get(key), "twelve chars");
}

// The file store, except that writes fail while `refuse` is set, as a locked keyring with a full
// disk would.
class RefusingStore final : public secret::Store {
 public:
  explicit RefusingStore(std::shared_ptr<secret::File> f) : files(std::move(f)) {}
  Result<std::string> Get(const std::string& key) override { return files->Get(key); }
  Result<void> Set(const std::string& key, const std::string& value) override {
    if (refuse) return fail(Error("no space left on device"));
    return files->Set(key, value);
  }
  std::string Where(const std::string& key) override { return files->Where(key); }
  std::shared_ptr<secret::File> files;
  bool refuse = false;
};

TEST_F(ArchiveServiceTest, AChangeThatCannotBeStoredPutsTheOldPasswordBack) {
  const std::string key = "archive:" + tmp / "backup/archive";
  auto refusing = std::make_shared<RefusingStore>(secrets);
  auto a = std::make_shared<Archive>(st, refusing, tmp / "data");
  ArchiveService service(a);
  const std::string old = "the old password";
  ASSERT_TRUE(service.ChangePassword(Context::background(), old));
  snapshot();  // the fixture's archive manager reads the same files

  refusing->refuse = true;
  auto failed = service.ChangePassword(Context::background(), "the new password");
  ASSERT_FALSE(failed);
  EXPECT_EQ(keyOf(failed.error()), "archive.passwordKept");
  EXPECT_NE(failed.error().text().find("no space left on device"), std::string::npos);
  EXPECT_EQ(failed.error().text().find("the new password"), std::string::npos);
  EXPECT_EQ(*secrets->Get(key), old);

  auto repo = archive->repo();
  ASSERT_TRUE(repo);
  EXPECT_TRUE(repo->Verify(Context::background())) << "the stored password must still open it";
  repo->Password = "the new password";
  auto byNew = repo->Verify(Context::background());
  ASSERT_FALSE(byNew);
  EXPECT_TRUE(is(byNew.error(), restic::ErrWrongPassword));

  // Before the archive exists there is nothing to put back: the store's error is returned as is.
  st->SetBackupDir(tmp / "elsewhere");
  auto unstored = service.ChangePassword(Context::background(), "the new password");
  ASSERT_FALSE(unstored);
  EXPECT_EQ(unstored.error().text(), "no space left on device");
}

// The system store against a credential store that refuses, end to end: a password change
// either holds in whichever store the next read asks, or fails and is undone on the archive too,
// so what Reveal shows (with the credential store answering or not) always opens the archive.
TEST_F(ArchiveServiceTest, APasswordChangeHoldsOrIsUndoneWhateverTheKeyringDoes) {
  struct Case {
    const char* name;
    bool firstInFile;     // the first password went to the file (the keyring refused it)
    bool refuseWrites, refuseRemovals, fileStays;
    std::string error;    // the catalog key of the failed change, or ""
  };
  for (const Case& c : {Case{"locked keyring, its item goes", false, true, false, false, ""},
                        Case{"locked keyring keeps its item", false, true, true, false, ""},
                        Case{"keyring back, the file goes", true, false, false, false, ""},
                        Case{"keyring back, the file cannot go", true, false, false, true, "archive.passwordKept"}}) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    ASSERT_TRUE(st->SetBackupDir(dir / "backup"));
    auto keyring = std::make_shared<testing::MemoryKeyring>();
    auto system = std::make_shared<secret::System>(dir / "data", keyring, [](std::chrono::milliseconds) {});
    auto a = std::make_shared<Archive>(st, system, tmp / "data");
    ArchiveService service(a);
    const std::string old = "the old password", next = "the new password";
    keyring->refuseWrites = c.firstInFile;
    ASSERT_TRUE(service.ChangePassword(Context::background(), old));
    testing::Recorder rec;
    ASSERT_TRUE(a->For("p1")->Archive(Context::background(), work, rec)) << rec.dump();

    keyring->refuseWrites = c.refuseWrites;
    keyring->refuseRemovals = c.refuseRemovals;
    std::optional<testing::Undeletable> stays;
    if (c.fileStays) {
      stays.emplace(secret::fallbackPath(dir / "data", Archive::passwordKey(dir / "backup/archive")));
      if (!stays->ok()) GTEST_SKIP() << "cannot make a file that stays here";
    }
    auto changed = service.ChangePassword(Context::background(), next);
    EXPECT_EQ(changed ? "" : keyOf(changed.error()), c.error);
    const std::string want = c.error.empty() ? next : old;
    // With the keyring not answering, a password kept there alone cannot be shown; no other one
    // may show instead.
    for (bool locked : {false, true}) {
      keyring->refuseReads = locked;
      auto shown = service.RevealPassword();
      if (!locked || shown) {
        EXPECT_EQ(shown.value_or("<none>"), want) << (locked ? "keyring not answering" : "");
        auto repo = a->repo();
        ASSERT_TRUE(repo);
        EXPECT_TRUE(repo->Verify(Context::background())) << "the stored password must open the archive";
      }
    }
  }
}

// ---- without restic ----

class ArchiveServiceNoRestic : public ::testing::Test {
 protected:
  void SetUp() override {
    st = *store::Store::Open(tmp / "data");
    secrets = std::make_shared<secret::File>(tmp / "data");
    auto a = std::make_shared<Archive>(st, secrets, tmp / "data",
                                       [this](const std::string&) -> Result<restic::Binary> {
                                         if (!mayLook) ADD_FAILURE() << "restic was looked for";
                                         return fail(Error("no restic"));
                                       });
    svc = std::make_unique<ArchiveService>(a, [this](const std::string& p) -> Result<void> {
      opened.push_back(p);
      return ok();
    });
  }
  testing::TempDir tmp;
  std::shared_ptr<store::Store> st;
  std::shared_ptr<secret::File> secrets;
  std::unique_ptr<ArchiveService> svc;
  std::vector<std::string> opened;
  bool mayLook = false;  // whether looking for restic is expected
};

// Without restic the archive's settings are shown all the same, with no restic version.
TEST_F(ArchiveServiceNoRestic, InfoWithoutRestic) {
  mayLook = true;
  ASSERT_TRUE(st->SetBackupDir(tmp / "b"));
  ASSERT_TRUE(secrets->Set("archive:" + tmp / "b/archive", "pw"));
  auto info = svc->Info();
  ASSERT_TRUE(info) << info.error().text();
  EXPECT_EQ(info->Root, tmp / "b");
  EXPECT_EQ(info->Path, tmp / "b/archive");
  EXPECT_FALSE(info->IsDefault);
  EXPECT_FALSE(info->Exists);
  EXPECT_TRUE(info->HasPassword);
  EXPECT_EQ(info->PasswordWhere, "file");
  EXPECT_EQ(info->Retention, store::kDefaultRetention);
  EXPECT_EQ(info->ResticVersion, "");
  EXPECT_EQ(info->WorkDir, st->WorkDir());
  EXPECT_FALSE(info->LastCheck.has_value());

  auto changed = svc->SetRetention({.Daily = 2});
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->Retention, (store::Retention{.Daily = 2}));
  EXPECT_FALSE(svc->SetRetention({}));
}

// The version shown is the one the restic on PATH reports, asked once per start.
TEST(ArchiveVersion, ShowsWhatTheResticOnPathReportsAskingOnce) {
  testing::TempDir tmp;
  put(tmp / "bin/restic",
      "#!/bin/sh\necho run >> '" + tmp / "runs" + "'\n"
      "[ \"$1\" = version ] && echo 'restic 0.18.1 compiled with go1.23.1 on linux/amd64'\n");
  ::chmod((tmp / "bin/restic").c_str(), 0755);
  testing::ScopedEnv path("PATH", (tmp / "bin").c_str());
  auto st = *store::Store::Open(tmp / "data");
  ArchiveService svc(std::make_shared<Archive>(st, std::make_shared<secret::File>(tmp / "data"), tmp / "data"));
  for (int i = 0; i < 2; ++i) {
    auto info = svc.Info();
    ASSERT_TRUE(info) << info.error().text();
    EXPECT_EQ(info->ResticVersion, "0.18.1");
  }
  EXPECT_EQ(*readFile(tmp / "runs"), "run\n");
}

TEST_F(ArchiveServiceNoRestic, OpenPathOpensFoldersOnly) {
  put(tmp / "f/file.sh", "#!/bin/sh\n");
  for (const std::string& p : {tmp / "missing", tmp / "f/file.sh"}) {
    auto r = svc->OpenPath(p);
    ASSERT_FALSE(r) << p;
    EXPECT_EQ(keyOf(r.error()), "archive.pathMissing");
  }
  ASSERT_TRUE(svc->OpenPath(tmp / "f"));
  ASSERT_TRUE(svc->OpenWorkDir());
  EXPECT_EQ(opened, (std::vector<std::string>{tmp / "f", st->WorkDir()}));
  EXPECT_TRUE(fs::is_directory(st->WorkDir()));
  // The platform opener refuses a file by itself too.
  EXPECT_FALSE(platform::openFolder(tmp / "f/file.sh"));
}

TEST_F(ArchiveServiceNoRestic, DefaultRestoreDirNamesAndNumbersTheFolder) {
  testing::ScopedTZ tz("Europe/Moscow");
  testing::ScopedEnv h("HOME", tmp.path().c_str());
  store::Server s;
  s.Host = "example.org";
  s.User = "u";
  auto server = st->SaveServer(s);
  ASSERT_TRUE(server) << server.error().text();
  store::Project p;
  p.Name = "shop";
  p.ServerID = server->ID;
  p.Root = "/var/www/shop";
  auto project = st->SaveProject(p);
  ASSERT_TRUE(project) << project.error().text();
  ASSERT_EQ(project->Folder, "shop");

  const Time at = Time::fromLocalCivil({.year = 2025, .month = 5, .day = 1, .hour = 13, .minute = 5});
  const std::string want = tmp / "Downloads/Quorvel/shop 2025-05-01 13-05";
  EXPECT_EQ(*svc->DefaultRestoreDir(project->ID, at), want);
  fs::create_directories(want);
  EXPECT_EQ(*svc->DefaultRestoreDir(project->ID, at), want + " (2)");
  put(want + " (2)", "a file counts too");
  EXPECT_EQ(*svc->DefaultRestoreDir(project->ID, at), want + " (3)");
  EXPECT_FALSE(svc->DefaultRestoreDir("unknown", at));

  // The desktop's own downloads folder, where the user named one.
  testing::ScopedEnv cfg("XDG_CONFIG_HOME", (tmp / "cfg").c_str());
  fs::create_directories(tmp / "cfg");
  put(tmp / "cfg/user-dirs.dirs", "# written by xdg-user-dirs-update\nXDG_DOWNLOAD_DIR=\"$HOME/Загрузки\"\n");
  EXPECT_EQ(*svc->DefaultRestoreDir(project->ID, at), tmp / "Загрузки/Quorvel/shop 2025-05-01 13-05");
}

// Every refusal comes before restic is even looked for (the fixture fails the test if it is).
TEST_F(ArchiveServiceNoRestic, RestoreTargetsAndPageValuesAreRefusedBeforeRestic) {
  put(tmp / "full/keep.txt", "x");
  put(tmp / "a-file", "x");
  fs::create_symlink(tmp / "nowhere", tmp / "dangling");
  fs::create_directories(tmp / "home");
  const std::string id = "0123456789abcdef";
  struct Case {
    std::string target, key;
  };
  const Case cases[] = {
      {"", "archive.restoreTargetBlank"},
      {"  \t", "archive.restoreTargetBlank"},
      {"restored/here", "archive.restoreTargetRelative"},
      {"~/restored", "archive.restoreTargetRelative"},
      {tmp / "a-file", "archive.restoreTargetNotFolder"},
      {tmp / "dangling", "archive.restoreTargetDangling"},
      {tmp / "full", "archive.restoreTargetNotEmpty"},
      {tmp / "a-file/below", "archive.restoreTargetUnreadable"},
  };
  for (const auto& c : cases) {
    auto r = svc->Restore(Context::background(), "", id, "", true, c.target);
    ASSERT_FALSE(r) << c.target;
    EXPECT_EQ(keyOf(r.error()), c.key) << c.target;
  }
  EXPECT_FALSE(fs::exists(tmp / "nowhere"));
  EXPECT_FALSE(fs::exists("restored"));

  // Page values that restic would read as options or as a way out of the snapshot.
  const std::string fresh = tmp / "new";
  EXPECT_EQ(keyOf(svc->Restore(Context::background(), "", "--help", "", true, fresh).error()), "archive.badSnapshotId");
  EXPECT_EQ(keyOf(svc->Restore(Context::background(), "", id, "-rf", true, fresh).error()), "archive.badSnapshotPath");
  EXPECT_EQ(keyOf(svc->Ls(Context::background(), "", "latest", "/").error()), "archive.badSnapshotId");
  EXPECT_EQ(keyOf(svc->Ls(Context::background(), "", id, "/files/../..").error()), "archive.badSnapshotPath");
  EXPECT_FALSE(fs::exists(fresh));

  // A folder the user cannot read is refused as such, not taken for an empty one.
  fs::create_directories(tmp / "open/locked");
  fs::permissions(tmp.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  fs::permissions(tmp / "open", fs::perms::owner_all | fs::perms::others_exec);
  fs::permissions(tmp / "open/locked", fs::perms::owner_all | fs::perms::others_exec);
  EXPECT_TRUE(testing::asUnprivileged([&] {
    auto r = qv::archive::checkRestoreTarget(tmp / "open/locked");
    return !r && keyOf(r.error()) == "archive.restoreTargetUnreadable";
  }));
  // A copy source: its own error until copies can be opened.
  auto copy = svc->Snapshots(Context::background(), "c1", "p1");
  ASSERT_FALSE(copy);
  EXPECT_TRUE(svc->Copies().empty());
}

TEST_F(ArchiveServiceNoRestic, DefaultRestoreDirGivesUpWhereItCannotLook) {
  testing::ScopedEnv h("HOME", tmp.path().c_str());
  testing::ScopedEnv cfg("XDG_CONFIG_HOME", (tmp / "cfg").c_str());
  store::Server s;
  s.Host = "example.org";
  s.User = "u";
  auto server = st->SaveServer(s);
  ASSERT_TRUE(server);
  store::Project p;
  p.Name = "shop";
  p.ServerID = server->ID;
  p.Root = "/var/www/shop";
  auto project = st->SaveProject(p);
  ASSERT_TRUE(project);
  const Time at = Time::now();

  // A file where the Quorvel folder belongs: every name "cannot be read".
  put(tmp / "Downloads/Quorvel", "not a folder");
  const auto t0 = std::chrono::steady_clock::now();
  auto r = svc->DefaultRestoreDir(project->ID, at);
  ASSERT_FALSE(r);
  EXPECT_EQ(keyOf(r.error()), "archive.restoreDirUnreadable");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);

  // A Quorvel folder the user may not look into.
  fs::remove(tmp / "Downloads/Quorvel");
  fs::create_directories(tmp / "Downloads/Quorvel");
  fs::permissions(tmp.path(), fs::perms::owner_all | fs::perms::others_exec);
  fs::permissions(tmp / "Downloads", fs::perms::owner_all | fs::perms::others_exec);
  fs::permissions(tmp / "Downloads/Quorvel", fs::perms::owner_all);
  EXPECT_TRUE(testing::asUnprivileged([&] {
    auto d = svc->DefaultRestoreDir(project->ID, at);
    return !d && keyOf(d.error()) == "archive.restoreDirUnreadable";
  }));
}

TEST(SortNodes, FoldersFirstThenCaseInsensitiveNamesStable) {
  auto node = [](std::string name, std::string type) {
    restic::Node n;
    n.Name = std::move(name);
    n.Type = std::move(type);
    return n;
  };
  std::vector<restic::Node> nodes{node("b.txt", "file"), node("Zeta", "dir"), node("A.txt", "file"),
                                  node("alpha", "dir"), node("link", "symlink"), node("a.TXT", "file")};
  qv::archive::sortNodes(nodes);
  std::vector<std::string> names;
  for (const auto& n : nodes) names.push_back(n.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"alpha", "Zeta", "A.txt", "a.TXT", "b.txt", "link"}));
}

}  // namespace
}  // namespace qv::app
