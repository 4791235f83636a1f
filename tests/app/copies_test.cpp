// Archive copies in folders against real restic: created on the first update with a password that
// is stored before anything is made, kept current after every run and on demand, never started
// afresh where a copy was, and moved along with a change of the archive password.
#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "app/archive_service.h"
#include "core/file.h"
#include "i18n/catalog.h"
#include "secret/secret.h"
#include "peers/s3.h"
#include "store/store.h"
#include "support/catalog.h"
#include "support/env.h"
#include "support/recorder.h"
#include "support/temp_dir.h"

namespace qv::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qv::testing::keyOf;

void put(const std::string& path, const std::string& data) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

std::string noise(size_t n, unsigned seed) {
  std::mt19937_64 g(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(g());
  return s;
}

// The file store, with writes of chosen keys failing: a credential store that refuses.
class RefusingSecrets final : public secret::Store {
 public:
  explicit RefusingSecrets(const std::string& dir) : file_(dir) {}
  Result<std::string> Get(const std::string& key) override { return file_.Get(key); }
  Result<void> Set(const std::string& key, const std::string& value) override {
    {
      std::lock_guard lk(mu_);
      if (refuse && refuse(key)) return fail(Error("the credential store is locked"));
    }
    return file_.Set(key, value);
  }
  std::string Where(const std::string& key) override { return file_.Where(key); }
  void refuseWhen(std::function<bool(const std::string&)> f) {
    std::lock_guard lk(mu_);
    refuse = std::move(f);
  }

 private:
  secret::File file_;
  std::mutex mu_;
  std::function<bool(const std::string&)> refuse;
};

class Copies : public ::testing::Test {
 protected:
  void SetUp() override {
    i18n::setLang("en");
    st = *store::Store::Open(tmp / "data");
    ASSERT_TRUE(st->SetBackupDir(tmp / "backup"));
    secrets = std::make_shared<RefusingSecrets>(tmp / "data");
    archive = std::make_shared<Archive>(st, secrets, tmp / "data");
    svc = std::make_unique<ArchiveService>(archive);
    work = tmp / "work";
    put(work + "/files/index.php", "<?php echo 1;");
    put(work + "/files/img/logo.png", noise(300000, 1));
    put(work + "/db/dump.sql", "CREATE TABLE t (x int);");
    put(work + "/manifest.tsv", "path\tsize\n");
  }
  void TearDown() override { i18n::setLang("ru"); }

  Result<backup::ArchiveResult> backup(qv::testing::Recorder& rec, const std::string& project = "p1") {
    return archive->For(project)->Archive(Context::background(), work, rec);
  }
  store::CopyTarget folderCopy(const std::string& drive, bool enabled = true) {
    fs::create_directories(drive);
    store::CopyTarget t;
    t.Kind = "folder";
    t.Path = drive;
    t.Enabled = enabled;
    auto c = svc->SaveCopy(t, "");
    EXPECT_TRUE(c) << c.error().text();
    return c ? *c : t;
  }
  // The copy's restic handle with the password stored for it.
  restic::Repo copyRepo(const store::CopyTarget& c) {
    auto r = archive->copyRepo(c);
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : restic::Repo{};
  }
  std::vector<restic::Snapshot> snapshotsOf(const restic::Repo& r, const std::string& tag = "") {
    auto l = r.Snapshots(Context::background(), tag);
    EXPECT_TRUE(l) << l.error().text();
    return l ? *l : std::vector<restic::Snapshot>{};
  }
  std::optional<store::CheckInfo> statusOf(const std::string& id) { return st->Copy(id)->Status; }
  std::string archivePassword() { return *secrets->Get(Archive::passwordKey(tmp / "backup/archive")); }

  qv::testing::TempDir tmp;
  std::shared_ptr<store::Store> st;
  std::shared_ptr<RefusingSecrets> secrets;
  std::shared_ptr<Archive> archive;
  std::unique_ptr<ArchiveService> svc;
  std::string work;
};

// A manual update before the first backup is a notice; then it copies every project's snapshots
// and forgets nothing, while the update after a run copies that project's and applies retention.
TEST_F(Copies, ManualAndAfterRunUpdatesFillAFolderCopy) {
  const auto bg = Context::background();
  const auto c = folderCopy(tmp / "drive", false);
  auto early = svc->SyncCopy(bg, c.ID);
  ASSERT_TRUE(early) << early.error().text();
  EXPECT_EQ(early->Status->Status, store::CheckStatus::Warning);
  EXPECT_EQ(early->Status->Message, i18n::T("archive.copyNoPrimary"));
  EXPECT_FALSE(fs::exists(tmp / "drive/Quorvel-archive"));

  qv::testing::Recorder rec;
  ASSERT_TRUE(backup(rec, "p1"));
  ASSERT_TRUE(backup(rec, "p2"));
  EXPECT_FALSE(rec.has("info " + i18n::T("run.copySaving", {c.Name})));  // disabled: skipped

  auto manual = svc->SyncCopy(bg, c.ID);
  ASSERT_TRUE(manual) << manual.error().text();
  EXPECT_EQ(manual->Status->Status, store::CheckStatus::OK);
  EXPECT_EQ(*secrets->Get(Archive::copyPasswordKey(c.ID)), archivePassword());
  const restic::Repo copy = copyRepo(c);
  EXPECT_EQ(copy.Path, tmp / "drive/Quorvel-archive");
  EXPECT_EQ(snapshotsOf(copy).size(), 2u);

  // Retention of one snapshot per project; the run's update forgets in the copy by the same rule.
  ASSERT_TRUE(st->SetRetention({1, 0, 0, 0}));
  auto enabled = c;
  enabled.Enabled = true;
  ASSERT_TRUE(svc->SaveCopy(enabled, ""));
  qv::testing::Recorder run;
  put(work + "/files/new.txt", "changed");
  auto snap = backup(run, "p1");
  ASSERT_TRUE(snap) << snap.error().text();
  EXPECT_TRUE(run.has("info " + i18n::T("run.copySaving", {c.Name}))) << run.dump();
  EXPECT_TRUE(run.has("ok " + i18n::T("run.copyDone", {c.Name}))) << run.dump();
  EXPECT_FALSE(run.has("info " + i18n::T("run.copyInit", {c.Name})));
  auto p1 = snapshotsOf(copy, "qv:p1");
  ASSERT_EQ(p1.size(), 1u);
  EXPECT_EQ(p1[0].Original, snap->SnapshotID);
  EXPECT_EQ(snapshotsOf(copy, "qv:p2").size(), 1u);
  EXPECT_EQ(statusOf(c.ID)->Status, store::CheckStatus::OK);

  // Browsed and restored by the copy's ID: the same files as from the archive.
  auto list = svc->Snapshots(bg, c.ID, "p1");
  ASSERT_TRUE(list && list->size() == 1u);
  auto out = svc->Restore(bg, c.ID, (*list)[0].ID, "", true, tmp / "restored");
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(*readFile(tmp / "restored/files/new.txt"), "changed");
  EXPECT_EQ(*readFile(tmp / "restored/files/img/logo.png"), noise(300000, 1));
  EXPECT_TRUE(copy.run(bg, "", {}, {"check", "--read-data"}));
}

// One copy fails (its drive is unplugged), the next is updated, a disabled one is left alone:
// both outcomes are stored and the run has exactly one warning.
TEST_F(Copies, AFailingCopyIsOneWarningOfTheRun) {
  const auto gone = folderCopy(tmp / "unplugged");
  const auto fine = folderCopy(tmp / "drive");
  const auto off = folderCopy(tmp / "other", false);
  fs::remove(tmp / "unplugged");
  qv::testing::Recorder rec;
  auto snap = backup(rec);
  ASSERT_TRUE(snap) << snap.error().text();
  int warnings = 0;
  for (const auto& l : rec.lines()) warnings += l.starts_with("warn ");
  EXPECT_EQ(warnings, 1) << rec.dump();
  EXPECT_TRUE(rec.has("warn " + i18n::T("run.copyFailed", {gone.Name, i18n::T("run.archiveUnavailable", {gone.Path})})))
      << rec.dump();
  EXPECT_TRUE(rec.has("info " + i18n::T("run.copyInit", {fine.Name})));
  EXPECT_EQ(statusOf(gone.ID)->Status, store::CheckStatus::Error);
  EXPECT_EQ(statusOf(gone.ID)->Message, i18n::T("run.archiveUnavailable", {gone.Path}));
  EXPECT_EQ(statusOf(fine.ID)->Status, store::CheckStatus::OK);
  EXPECT_FALSE(statusOf(off.ID));
  EXPECT_FALSE(fs::exists(tmp / "unplugged"));
  EXPECT_FALSE(fs::exists(tmp / "other/Quorvel-archive"));

  // Plugged back, the next run creates it.
  fs::create_directories(tmp / "unplugged");
  qv::testing::Recorder again;
  ASSERT_TRUE(backup(again));
  EXPECT_EQ(statusOf(gone.ID)->Status, store::CheckStatus::OK);
  EXPECT_EQ(snapshotsOf(copyRepo(gone)).size(), 2u);
}

// Where a copy was made once, or where another repository is, nothing new is started.
TEST_F(Copies, NothingIsStartedAfreshWhereACopyWasOrAForeignRepositoryIs) {
  const auto bg = Context::background();
  qv::testing::Recorder rec;
  ASSERT_TRUE(backup(rec));
  const auto made = folderCopy(tmp / "drive");
  ASSERT_TRUE(svc->SyncCopy(bg, made.ID));
  fs::remove_all(tmp / "drive/Quorvel-archive");  // another disk mounted at the same place
  auto missing = svc->SyncCopy(bg, made.ID);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), i18n::T("archive.copyMissing", {tmp / "drive/Quorvel-archive"}));
  EXPECT_FALSE(fs::exists(tmp / "drive/Quorvel-archive"));

  const auto foreign = folderCopy(tmp / "nas");
  restic::Repo theirs = copyRepo(foreign);
  theirs.Password = "someone else's archive";
  ASSERT_TRUE(theirs.Init(bg));
  const std::string config = *readFile(tmp / "nas/Quorvel-archive/config");
  auto wrong = svc->SyncCopy(bg, foreign.ID);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text(), i18n::T("run.archiveWrongPassword"));
  EXPECT_EQ(*readFile(tmp / "nas/Quorvel-archive/config"), config);
  EXPECT_FALSE(*archive->copyCreated(foreign.ID));
  EXPECT_EQ(statusOf(foreign.ID)->Status, store::CheckStatus::Error);
}

// The copy's password is stored before its repository is made: a store that refuses makes
// nothing. A copy made with the archive's password before it had one of its own keeps it at once.
TEST_F(Copies, ACopysPasswordIsStoredBeforeItsRepositoryIsMade) {
  const auto bg = Context::background();
  qv::testing::Recorder rec;
  ASSERT_TRUE(backup(rec));
  const auto c = folderCopy(tmp / "drive");
  secrets->refuseWhen([&](const std::string& k) { return k == Archive::copyPasswordKey(c.ID); });
  auto refused = svc->SyncCopy(bg, c.ID);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text().find("credential store is locked"), std::string::npos);
  EXPECT_FALSE(fs::exists(tmp / "drive/Quorvel-archive"));
  secrets->refuseWhen({});

  const auto legacy = folderCopy(tmp / "old");
  restic::Repo r = copyRepo(legacy);
  ASSERT_TRUE(r.InitCopy(bg, *archive->repo()));
  ASSERT_FALSE(*archive->copyCreated(legacy.ID));
  ASSERT_TRUE(svc->SyncCopy(bg, legacy.ID));
  EXPECT_EQ(*secrets->Get(Archive::copyPasswordKey(legacy.ID)), archivePassword());
}

// A first creation stopped by a quit leaves the copy's password stored, nothing at the place and
// no status: the next update creates the copy with that password instead of calling it missing.
TEST_F(Copies, ACreationStoppedBeforeItsEndIsMadeAgainWithItsPassword) {
  const auto bg = Context::background();
  qv::testing::Recorder rec;
  ASSERT_TRUE(backup(rec));
  const auto c = folderCopy(tmp / "drive");
  ASSERT_TRUE(secrets->Set(Archive::copyPasswordKey(c.ID), "the copy's own password"));
  auto made = svc->SyncCopy(bg, c.ID);
  ASSERT_TRUE(made) << made.error().text();
  restic::Repo r = copyRepo(c);
  EXPECT_EQ(r.Password, "the copy's own password");
  EXPECT_EQ(snapshotsOf(r).size(), 1u);
}

// A new archive password goes to every copy that can be reached; an unplugged one keeps its old
// password under its own key and still opens once it is back; one whose new password cannot be
// stored says so in its status.
TEST_F(Copies, APasswordChangeFollowsTheReachableCopies) {
  const auto bg = Context::background();
  qv::testing::Recorder rec;
  const auto here = folderCopy(tmp / "drive");
  const auto away = folderCopy(tmp / "usb");
  const auto refusing = folderCopy(tmp / "nas");
  ASSERT_TRUE(backup(rec)) << rec.dump();
  const std::string old = archivePassword();
  fs::rename(tmp / "usb", tmp / "usb-unplugged");
  secrets->refuseWhen([&](const std::string& k) { return k == Archive::copyPasswordKey(refusing.ID); });

  const std::string fresh = "a new long archive password";
  ASSERT_TRUE(svc->ChangePassword(bg, fresh));
  secrets->refuseWhen({});
  EXPECT_EQ(*secrets->Get(Archive::copyPasswordKey(here.ID)), fresh);
  EXPECT_TRUE(copyRepo(here).Verify(bg));
  EXPECT_EQ(*secrets->Get(Archive::copyPasswordKey(away.ID)), old);
  EXPECT_EQ(statusOf(refusing.ID)->Status, store::CheckStatus::Error);
  EXPECT_NE(statusOf(refusing.ID)->Message.find("credential store is locked"), std::string::npos);

  fs::rename(tmp / "usb-unplugged", tmp / "usb");
  auto back = svc->SyncCopy(bg, away.ID);
  EXPECT_TRUE(back) << back.error().text();
}

// A cancelled update returns the cancellation and keeps the copy's status; the next one completes
// the copy to a passing check.
TEST_F(Copies, AnUpdateCancelledAtItsFirstPackResumes) {
  for (int i = 0; i < 6; ++i) put(work + "/files/big" + std::to_string(i), noise(8 << 20, 10 + i));
  qv::testing::Recorder rec;
  ASSERT_TRUE(backup(rec));
  const auto c = folderCopy(tmp / "drive", false);
  st->SetCopyStatus(c.ID, {store::CheckStatus::OK, "", Time::now(), ""});
  const auto before = statusOf(c.ID);

  const Context ctx = Context::background().withCancel();
  std::atomic<bool> stop{false};
  std::thread watch([&] {
    while (!stop) {
      std::error_code ec;
      for (auto it = fs::recursive_directory_iterator(tmp / "drive/Quorvel-archive/data", ec);
           !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_regular_file()) {
          ctx.cancel();
          return;
        }
      }
      std::this_thread::sleep_for(5ms);
    }
  });
  auto cut = svc->SyncCopy(ctx, c.ID);
  stop = true;
  watch.join();
  ASSERT_FALSE(cut);
  EXPECT_TRUE(is(cut.error(), ErrCanceled)) << cut.error().text();
  EXPECT_EQ(statusOf(c.ID)->At, before->At);
  EXPECT_EQ(statusOf(c.ID)->Status, store::CheckStatus::OK);

  auto resumed = svc->SyncCopy(Context::background(), c.ID);
  ASSERT_TRUE(resumed) << resumed.error().text();
  const restic::Repo copy = copyRepo(c);
  EXPECT_EQ(snapshotsOf(copy).size(), 1u);
  EXPECT_TRUE(copy.run(Context::background(), "", {}, {"check", "--read-data"}));
}

// A copy's disk fills up: the copy's status says so and the archive is untouched.
TEST_F(Copies, AFullCopyDiskLeavesTheArchiveWhole) {
  const std::string disk = tmp / "small";
  fs::create_directories(disk);
  if (::geteuid() != 0 || ::mount("qv-test", disk.c_str(), "tmpfs", 0, "size=1m") != 0) {
    GTEST_SKIP() << "needs root to mount a small disk";
  }
  struct Unmount {
    std::string d;
    ~Unmount() { ::umount2(d.c_str(), MNT_DETACH); }
  } unmount{disk};
  put(work + "/files/big", noise(4 << 20, 7));
  qv::testing::Recorder rec;
  ASSERT_TRUE(backup(rec));
  const auto c = folderCopy(disk, false);
  auto full = svc->SyncCopy(Context::background(), c.ID);
  ASSERT_FALSE(full);
  EXPECT_NE(full.error().text().find("no space left on device"), std::string::npos) << full.error().text();
  EXPECT_EQ(statusOf(c.ID)->Status, store::CheckStatus::Error);
  EXPECT_TRUE(archive->repo()->run(Context::background(), "", {}, {"check", "--read-data"}));
}

// Deleting a copy forgets the destination and a cloud key; the repository and its password stay.
TEST_F(Copies, DeletingACopyKeepsItsRepositoryAndClearsTheCloudKey) {
  const auto bg = Context::background();
  qv::testing::Recorder rec;
  ASSERT_TRUE(backup(rec));
  const auto c = folderCopy(tmp / "drive", false);
  ASSERT_TRUE(svc->SyncCopy(bg, c.ID));
  ASSERT_TRUE(svc->DeleteCopy(c.ID));
  EXPECT_TRUE(fs::exists(tmp / "drive/Quorvel-archive/config"));
  EXPECT_EQ(*secrets->Get(Archive::copyPasswordKey(c.ID)), archivePassword());
  EXPECT_FALSE(st->Copy(c.ID));

  store::CopyTarget s3;
  s3.Kind = "s3";
  s3.Endpoint = "s3.example.com";
  s3.Bucket = "bucket";
  s3.KeyID = "AKIDEXAMPLE";
  const std::string secret = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
  auto saved = svc->SaveCopy(s3, secret);
  ASSERT_TRUE(saved) << saved.error().text();
  EXPECT_EQ(*secrets->Get(Archive::copyS3Key(saved->ID)), secret);
  EXPECT_EQ(readFile(tmp / "data/config.json")->find(secret), std::string::npos);
  auto edit = *saved;
  edit.Name = "cloud";
  ASSERT_TRUE(svc->SaveCopy(edit, ""));  // an empty key leaves the stored one
  EXPECT_EQ(*secrets->Get(Archive::copyS3Key(saved->ID)), secret);
  ASSERT_TRUE(svc->DeleteCopy(saved->ID));
  EXPECT_EQ(*secrets->Get(Archive::copyS3Key(saved->ID)), "");
  auto noKey = archive->copyRepo(edit);
  ASSERT_FALSE(noKey);
  EXPECT_EQ(keyOf(noKey.error()), "archive.copyNoS3Key");
  auto unknown = svc->SyncCopy(bg, saved->ID);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(keyOf(unknown.error()), "store.copyNotFound");
}

// An S3 copy whose key ID the server does not know answers within the copy's own limit with the
// server's reason, and no bucket is made. A good one, cut at its first pack, keeps its status and
// is completed by the next update.
TEST_F(Copies, CloudCopiesAnswerWithinTheirLimitAndResumeAfterACut) {
  auto s3 = peers::S3Server::start();
  ASSERT_TRUE(s3) << s3.error().text();
  const qv::testing::ScopedEnv trust("SSL_CERT_FILE", (*s3)->caFile().c_str());
  archive->setCopyProbeLimit(4s);
  for (int i = 0; i < 4; ++i) put(work + "/files/big" + std::to_string(i), noise(8 << 20, 20 + i));
  qv::testing::Recorder rec;
  ASSERT_TRUE(backup(rec));

  store::CopyTarget t;
  t.Kind = "s3";
  t.Endpoint = (*s3)->endpoint();
  t.Bucket = "qv-stranger";
  t.KeyID = "NOSUCHKEYID";
  auto stranger = svc->SaveCopy(t, "cloud secret of nobody");
  ASSERT_TRUE(stranger) << stranger.error().text();
  const auto t0 = std::chrono::steady_clock::now();
  auto refused = svc->SyncCopy(Context::background(), stranger->ID);
  ASSERT_FALSE(refused);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 60s);
  EXPECT_NE(refused.error().text().find("Access Key Id"), std::string::npos) << refused.error().text();
  EXPECT_EQ(statusOf(stranger->ID)->Message, refused.error().text());
  EXPECT_FALSE(*archive->copyCreated(stranger->ID));
  EXPECT_FALSE((*s3)->hasBucket("qv-stranger"));

  t.Bucket = "qv-copy";
  t.KeyID = (*s3)->keyID();
  auto c = svc->SaveCopy(t, (*s3)->secret());
  ASSERT_TRUE(c) << c.error().text();
  st->SetCopyStatus(c->ID, {store::CheckStatus::OK, "", Time::now(), ""});
  const auto before = statusOf(c->ID);
  const std::string packs = fs::path((*s3)->caFile()).parent_path() / "data/qv-copy/quorvel/data";
  const Context ctx = Context::background().withCancel();
  std::atomic<bool> stop{false};
  std::thread watch([&] {
    while (!stop) {
      std::error_code ec;
      for (auto it = fs::recursive_directory_iterator(packs, ec); !ec && it != fs::recursive_directory_iterator();
           it.increment(ec)) {
        if (it->is_regular_file()) {
          ctx.cancel();
          return;
        }
      }
      std::this_thread::sleep_for(5ms);
    }
  });
  auto cut = svc->SyncCopy(ctx, c->ID);
  stop = true;
  watch.join();
  ASSERT_FALSE(cut);
  EXPECT_TRUE(is(cut.error(), ErrCanceled)) << cut.error().text();
  EXPECT_EQ(statusOf(c->ID)->At, before->At);

  auto resumed = svc->SyncCopy(Context::background(), c->ID);
  ASSERT_TRUE(resumed) << resumed.error().text();
  const restic::Repo copy = copyRepo(*c);
  EXPECT_EQ(copy.Path, "s3:" + (*s3)->endpoint() + "/qv-copy/quorvel");
  EXPECT_EQ(snapshotsOf(copy).size(), 1u);
  auto check = copy.run(Context::background(), "", {}, {"check", "--read-data"});
  EXPECT_TRUE(check) << check.error().text();
}

}  // namespace
}  // namespace qv::app
