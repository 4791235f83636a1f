// Choosing the backup folder and losing its drive, as the storage setting, the backup's archive
// phase and a copy's update meet it.
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "app/archive_service.h"
#include "app/project_service.h"
#include "i18n/catalog.h"
#include "support/catalog.h"
#include "support/recorder.h"
#include "support/temp_dir.h"

namespace qv::app {
namespace {

namespace fs = std::filesystem;
using qv::testing::keyOf;

class ArchiveManager : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = store::Store::Open(tmp / "data");
    ASSERT_TRUE(s) << s.error().text();
    st = *s;
    ASSERT_TRUE(st->SetBackupDir(tmp / "backup"));
    archive = std::make_shared<Archive>(st, std::make_shared<secret::File>(tmp / "data"), tmp / "data");
    work = tmp / "work";
    fs::create_directories(work + "/files");
    std::ofstream(work + "/files/index.php", std::ios::binary) << "<?php echo 1;";
  }

  Result<backup::ArchiveResult> run(testing::Recorder& rec, const std::string& project = "p1") {
    return archive->For(project)->Archive(Context::background(), work, rec);
  }

  testing::TempDir tmp;
  std::shared_ptr<store::Store> st;
  std::shared_ptr<Archive> archive;
  std::string work;
};

// A folder the user chooses is made then, with the folders above it. Once its drive is gone
// (a real disk unmounted when the tests may mount, else the folders removed), a backup, "open
// folder" and a copy's update all report it, and none makes anything where the drive was.
TEST_F(ArchiveManager, AChosenFolderIsMadeOnceAndAnUnpluggedDriveIsNeverReplaced) {
  const std::string mnt = tmp / "mnt";
  fs::create_directories(mnt);
  const bool mounted = ::geteuid() == 0 && ::mount("qv-drive", mnt.c_str(), "tmpfs", 0, "size=64m") == 0;
  struct Unmount {
    std::string dir;
    bool on;
    ~Unmount() {
      if (on) ::umount2(dir.c_str(), MNT_DETACH);
    }
  } unmount{mnt, mounted};
  std::vector<std::string> opened;
  ProjectService projects(st, nullptr, nullptr, {}, [&](const std::string& p) -> Result<void> {
    opened.push_back(p);
    return ok();
  });
  ArchiveService service(archive, [&](const std::string& p) -> Result<void> {
    opened.push_back(p);
    return ok();
  });

  auto chosen = projects.SetStorage(mnt + "/drive/Backups");
  ASSERT_TRUE(chosen) << chosen.error().text();
  EXPECT_TRUE(chosen->Created);
  EXPECT_EQ(chosen->Dir, mnt + "/drive/Backups");
  EXPECT_TRUE(fs::is_directory(mnt + "/drive/Backups"));
  EXPECT_FALSE(projects.SetStorage(mnt + "/drive/Backups")->Created);  // there already
  store::CopyTarget t;
  t.Kind = "folder";
  t.Path = mnt + "/drive/Copies/quorvel";
  t.Enabled = true;
  auto copy = service.SaveCopy(t, "");
  ASSERT_TRUE(copy) << copy.error().text();
  EXPECT_TRUE(fs::is_directory(t.Path));
  testing::Recorder rec;
  ASSERT_TRUE(run(rec)) << rec.dump();
  ASSERT_EQ(st->Copy(copy->ID)->Status->Status, store::CheckStatus::OK) << rec.dump();
  ASSERT_TRUE(projects.OpenStorage(""));

  if (mounted) {
    ASSERT_EQ(::umount2(mnt.c_str(), 0), 0);
  } else {
    fs::remove_all(mnt + "/drive");
  }
  auto backup = run(rec);
  ASSERT_FALSE(backup);
  EXPECT_EQ(keyOf(backup.error()), "run.archiveUnavailable");
  auto open = projects.OpenStorage("");
  ASSERT_FALSE(open);
  EXPECT_EQ(keyOf(open.error()), "run.archiveUnavailable");
  // With the archive back on a disk that is there, the copy's update after a run and a manual
  // one say where the copy's drive was.
  ASSERT_TRUE(projects.SetStorage(tmp / "backup"));
  ASSERT_TRUE(run(rec)) << rec.dump();
  const std::string unavailable = i18n::T("run.archiveUnavailable", {t.Path});
  EXPECT_EQ(st->Copy(copy->ID)->Status->Message, unavailable);
  auto update = service.SyncCopy(Context::background(), copy->ID);
  ASSERT_FALSE(update);
  EXPECT_EQ(update.error().text(), unavailable);
  EXPECT_TRUE(fs::is_empty(mnt)) << "something was made where the drive was";
  EXPECT_EQ(opened.size(), 1u);
}

}  // namespace
}  // namespace qv::app
