// The archive manager and its per-run snapshot against real restic.
#include "archive/archive.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/file.h"
#include "core/process.h"
#include "core/strings.h"
#include "i18n/catalog.h"
#include "support/as_nobody.h"
#include "support/recorder.h"
#include "support/temp_dir.h"
#include "support/catalog.h"

namespace qv::archive {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void put(const std::string& path, const std::string& data) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

using qv::testing::keyOf;

class ArchiveManager : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = store::Store::Open(tmp / "data");
    ASSERT_TRUE(s) << s.error().text();
    st = *s;
    ASSERT_TRUE(st->SetBackupDir(tmp / "backup"));
    secrets = std::make_shared<secret::File>(tmp / "data");
    archive = std::make_shared<Archive>(st, secrets, tmp / "data");
    work = tmp / "work";
    put(work + "/files/index.php", "<?php echo 1;");
    put(work + "/db/dump.sql", "CREATE TABLE t (x int);");
    put(work + "/db/Thumbs.db", "junk");
    put(work + "/db/._dump.sql", "junk");
    put(work + "/db/x.ds_store", "kept");
    put(work + "/db/sub/desktop.ini", "kept, not at the top");
    put(work + "/manifest.tsv", "path\tsize\n");
  }

  Result<backup::ArchiveResult> run(testing::Recorder& rec, const std::string& project = "p1") {
    return archive->For(project)->Archive(Context::background(), work, rec);
  }

  testing::TempDir tmp;
  std::shared_ptr<store::Store> st;
  std::shared_ptr<secret::File> secrets;
  std::shared_ptr<Archive> archive;
  std::string work;
};

TEST_F(ArchiveManager, FirstSnapshotCreatesTheArchiveItsPasswordAndReadme) {
  testing::Recorder rec;
  auto res = run(rec);
  ASSERT_TRUE(res) << res.error().text() << "\n" << rec.dump();
  EXPECT_EQ(res->SnapshotID.size(), 64u);
  EXPECT_GT(res->Added, 0);

  const std::string path = tmp / "backup/archive";
  auto pw = secrets->Get("archive:" + path);
  ASSERT_TRUE(pw);
  EXPECT_EQ(pw->size(), 39u);
  // The note beside the archive is in the user's language and says where this password really is.
  const auto readme = readFile(tmp / "backup/README.txt");
  ASSERT_TRUE(readme);
  EXPECT_EQ(*readme, i18n::T("archive.readme", {i18n::T("archive.readmeFile")}));
  EXPECT_NE(readme->find("Настройки → Архив"), std::string::npos);
  EXPECT_TRUE(rec.has("info " + i18n::T("run.archiveInit", {path})));
  EXPECT_TRUE(rec.has("ok " + i18n::T("run.archiveSaved", {res->SnapshotID.substr(0, 8)}).substr(0, 20)));

  auto repo = archive->repo();
  ASSERT_TRUE(repo);
  auto out = repo->run(Context::background(), {}, {},
                       {"snapshots", "--json", "--no-lock", "--host", "quorvel", "--tag", "qv:p1"});
  ASSERT_TRUE(out);
  EXPECT_NE(out->find(res->SnapshotID), std::string::npos);
  auto top = repo->Ls(Context::background(), res->SnapshotID, "/");
  auto dbLs = repo->Ls(Context::background(), res->SnapshotID, "/db");
  ASSERT_TRUE(top && dbLs);
  std::vector<std::string> names;
  for (const auto& n : *top) names.push_back(n.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"db", "files", "manifest.tsv"}));
  std::vector<std::string> db;
  for (const auto& n : *dbLs) db.push_back(n.Name);
  EXPECT_EQ(db, (std::vector<std::string>{"dump.sql", "sub", "x.ds_store"}));

  // The second run uses the same archive and password.
  fs::remove_all(work + "/db");
  fs::remove(work + "/manifest.tsv");
  auto second = run(rec);
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(*secrets->Get("archive:" + path), *pw);
  // Without db and manifest.tsv the snapshot holds files alone.
  auto onlyFiles = repo->Ls(Context::background(), second->SnapshotID, "/");
  ASSERT_TRUE(onlyFiles);
  ASSERT_EQ(onlyFiles->size(), 1u);
  EXPECT_EQ((*onlyFiles)[0].Name, "files");
}

TEST_F(ArchiveManager, AStoredPasswordIsUsedForTheNewArchive) {
  const std::string path = tmp / "backup/archive";
  ASSERT_TRUE(secrets->Set("archive:" + path, "chosen by the user"));
  testing::Recorder rec;
  ASSERT_TRUE(run(rec));
  auto repo = archive->repo();
  ASSERT_TRUE(repo);
  EXPECT_EQ(repo->Password, "chosen by the user");
  EXPECT_TRUE(repo->Verify(Context::background()));
}

TEST_F(ArchiveManager, UnavailableFolderMissingAndWrongPassword) {
  // The backup folder on a drive that is not mounted: nothing is made anywhere.
  ASSERT_TRUE(st->SetBackupDir(tmp / "drive/Quorvel"));
  testing::Recorder rec;
  auto gone = run(rec);
  ASSERT_FALSE(gone);
  EXPECT_EQ(keyOf(gone.error()), "run.archiveUnavailable");
  EXPECT_NE(gone.error().text().find(tmp / "drive/Quorvel"), std::string::npos);
  EXPECT_FALSE(fs::exists(tmp / "drive"));

  ASSERT_TRUE(st->SetBackupDir(tmp / "backup"));
  ASSERT_TRUE(run(rec));
  const std::string key = "archive:" + tmp / "backup/archive";
  ASSERT_TRUE(secrets->Set(key, ""));
  auto none = run(rec);
  ASSERT_FALSE(none);
  EXPECT_EQ(keyOf(none.error()), "run.archiveNoPassword");

  ASSERT_TRUE(secrets->Set(key, "wrong"));
  auto wrong = run(rec);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(keyOf(wrong.error()), "run.archiveWrongPassword");
}

TEST_F(ArchiveManager, ALockLeftByAKilledResticIsCleared) {
  testing::Recorder rec;
  std::string big(8 << 20, '\0');
  std::ifstream("/dev/urandom", std::ios::binary).read(big.data(), static_cast<long>(big.size()));
  for (int i = 0; i < 4; ++i) put(work + "/files/big" + std::to_string(i), big + std::to_string(i));
  ASSERT_TRUE(run(rec));

  // restic killed outright while it holds the exclusive lock, as when the program is killed.
  auto repo = archive->repo();
  ASSERT_TRUE(repo);
  Context ctx = Context::background().withCancel();
  std::jthread watcher([&, locks = repo->Path + "/locks"](std::stop_token stop) {
    while (!stop.stop_requested()) {
      std::error_code ec;
      for (auto& e : fs::directory_iterator(locks, ec)) {
        if (e.path().filename().string().size() == 64) return ctx.cancel();
      }
      std::this_thread::sleep_for(5ms);
    }
  });
  const Command killed{repo->commandLine({"check", "--read-data"}), repo->environment(currentEnvironment()), ""};
  ASSERT_FALSE(runProcess(ctx, killed, [](std::string_view) {}));
  watcher.request_stop();
  ASSERT_FALSE(fs::is_empty(repo->Path + "/locks"));

  auto again = run(rec);
  EXPECT_TRUE(again) << again.error().text();
}

TEST_F(ArchiveManager, SpaceIsFreedAtMostWeeklyAndOnlyAfterAForget) {
  ASSERT_TRUE(st->SetRetention({.Last = 1}));
  testing::Recorder rec;
  const std::string prune = "info " + i18n::T("run.archivePrune");
  ASSERT_TRUE(run(rec));  // nothing to forget yet
  EXPECT_FALSE(rec.has(prune));
  EXPECT_TRUE(st->Settings().LastPrune.isZero());

  ASSERT_TRUE(run(rec));
  EXPECT_TRUE(rec.has("info " + i18n::T("run.archiveForget", {1})));
  EXPECT_TRUE(rec.has(prune));
  const Time first = st->Settings().LastPrune;
  EXPECT_FALSE(first.isZero());

  testing::Recorder rec2;
  ASSERT_TRUE(run(rec2));
  EXPECT_TRUE(rec2.has("info " + i18n::T("run.archiveForget", {1})));
  EXPECT_FALSE(rec2.has(prune));
  EXPECT_EQ(st->Settings().LastPrune, first);

  ASSERT_TRUE(st->SetLastPrune(Time::now() - std::chrono::hours(24 * 8)));
  testing::Recorder rec3;
  ASSERT_TRUE(run(rec3));
  EXPECT_TRUE(rec3.has(prune));
}

// The archive is opened a second time for the rules only when they can remove something now,
// when they changed, or when what the last forget kept is unknown (a first run, a lost record).
TEST_F(ArchiveManager, ForgetRunsOnlyWhenTheRulesCanRemoveSomething) {
  const std::string calls = tmp / "calls";
  const std::string wrapper = tmp / "restic";
  put(wrapper, "#!/bin/sh\necho \"$*\" >> '" + calls + "'\nexec '" + lookPath("restic") + "' \"$@\"\n");
  ::chmod(wrapper.c_str(), 0755);
  archive = std::make_shared<Archive>(st, secrets, tmp / "data", [&](const std::string&) -> Result<restic::Binary> {
    return restic::Binary{wrapper, ""};
  });
  auto forgets = [&] {
    int n = 0;
    for (const auto& line : split(readFile(calls).value_or(""), '\n')) n += line.starts_with("forget ") ? 1 : 0;
    return n;
  };
  auto snapshots = [&] {
    auto repo = archive->repo();
    auto list = repo ? repo->Snapshots(Context::background(), "qv:p1") : fail(repo.error());
    return list ? static_cast<int>(list->size()) : -1;
  };
  ASSERT_TRUE(st->SetRetention({.Last = 2}));
  testing::Recorder rec;
  struct Step {
    std::optional<store::Retention> policy = std::nullopt;  // set before the run
    bool lostRecord = false;                // the record of the last forget is gone
    int forgets, snapshots;                  // after the run
  } steps[] = {
      {.forgets = 1, .snapshots = 1},                                         // nothing known yet
      {.forgets = 1, .snapshots = 2},                                         // two fit in two
      {.forgets = 2, .snapshots = 2},                                         // a third pushes one out
      {.policy = store::Retention{.Last = 4}, .forgets = 3, .snapshots = 3},  // changed rules
      {.lostRecord = true, .forgets = 4, .snapshots = 4},
      {.forgets = 5, .snapshots = 4},
      {.policy = store::Retention{.Last = 6}, .forgets = 6, .snapshots = 5},
      {.forgets = 6, .snapshots = 6},
  };
  int i = 0;
  for (const auto& s : steps) {
    if (s.policy) {
      ASSERT_TRUE(st->SetRetention(*s.policy));
    }
    if (s.lostRecord) fs::remove_all(tmp / "data/retention");
    ASSERT_TRUE(run(rec)) << rec.dump();
    EXPECT_EQ(forgets(), s.forgets) << "step " << i;
    EXPECT_EQ(snapshots(), s.snapshots) << "step " << i;
    ++i;
  }
}

// Twelve files the snapshot cannot read: the snapshot stands and exactly five of them are logged.
// The run happens as an unprivileged user, since root reads every file.
TEST_F(ArchiveManager, UnreadableFilesAreWarnedAboutAtMostFiveTimes) {
  testing::Recorder first;
  ASSERT_TRUE(run(first));  // the archive and its password, made as ourselves
  for (int i = 0; i < 12; ++i) put(work + "/files/locked" + std::to_string(i), "x");
  // Everything belongs to the unprivileged user (restic touches its cache files' times);
  // the locked files are unreadable even to their owner.
  ASSERT_EQ(::system(("chown -R 65534:65534 " + tmp.path()).c_str()), 0);
  for (int i = 0; i < 12; ++i) ::chmod((work + "/files/locked" + std::to_string(i)).c_str(), 0);

  const bool okay = testing::asUnprivileged([&] {
    auto s = store::Store::Open(tmp / "data");
    if (!s) return false;
    auto a = std::make_shared<Archive>(*s, std::make_shared<secret::File>(tmp / "data"), tmp / "data",
                                       [](const std::string&) -> Result<restic::Binary> {
                                         return restic::Binary{lookPath("restic"), ""};
                                       });
    testing::Recorder rec;
    auto r = a->For("p1")->Archive(Context::background(), work, rec);
    int warns = 0, others = 0;
    for (const auto& l : rec.lines()) {
      if (l.starts_with("warn ")) (l.find("/files/locked") != std::string::npos ? warns : others)++;
    }
    const bool good = r && !r->SnapshotID.empty() && warns == 5 && others == 0;
    // What the unprivileged run saw, for the failure message.
    if (!good) std::fprintf(stderr, "%s\n%s\n", r ? "" : r.error().text().c_str(), rec.dump().c_str());
    return good;
  });
  EXPECT_TRUE(okay);
}

TEST(ArchiveLock, HoldAndReleaseFromDifferentThreads) {
  testing::TempDir tmp;
  auto st = store::Store::Open(tmp / "data");
  ASSERT_TRUE(st);
  Archive a(*st, std::make_shared<secret::File>(tmp / "data"), tmp / "data",
            [](const std::string&) -> Result<restic::Binary> { return fail(Error("no restic here")); });
  ASSERT_TRUE(a.TryHold());
  EXPECT_FALSE(a.TryHold());
  std::thread([&] { a.Release(); }).join();
  std::atomic<bool> got = false;
  ASSERT_TRUE(a.Hold(Context::background()));
  std::jthread waiter([&] {
    EXPECT_TRUE(a.Hold(Context::background()));
    got = true;
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(got.load());
  a.Release();
  waiter.join();
  EXPECT_TRUE(got.load());

  // A wait for the lock ends with its context, and takes nothing.
  auto ctx = Context::background().withCancel();
  std::jthread canceller([&] {
    std::this_thread::sleep_for(100ms);
    ctx.cancel();
  });
  auto r = a.Hold(ctx);
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), ErrCanceled));
  auto late = a.Hold(Context::background().withTimeout(50ms));
  ASSERT_FALSE(late);
  EXPECT_TRUE(is(late.error(), ErrDeadlineExceeded));
  a.Release();
  EXPECT_TRUE(a.TryHold());
  a.Release();

  // The lookup runs once and its failure stays.
  EXPECT_EQ(a.binary().error().text(), "no restic here");
  EXPECT_EQ(a.repo().error().text(), "no restic here");
}

}  // namespace
}  // namespace qv::archive
