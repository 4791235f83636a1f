// The SFTP proxy mode of the real program against a real sshd: OpenSSH's sftp client speaks
// through it, and every failure ends it with one line and status 1, the data folder untouched.
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <fstream>
#include <algorithm>
#include <map>
#include <random>

#include <gtest/gtest.h>

#include "app/archive_service.h"
#include "app/server_service.h"
#include "core/file.h"
#include "i18n/catalog.h"
#include "peers/sshd.h"
#include "secret/secret.h"
#include "store/store.h"
#include "support/run_program.h"
#include "support/recorder.h"
#include "support/sshd_suite.h"
#include "support/temp_dir.h"

namespace qv::app {
namespace {

namespace fs = std::filesystem;
using qv::testing::TempDir;

// Every entry under `root` with its contents, mode and modification time.
std::map<std::string, std::string> folderState(const std::string& root) {
  std::map<std::string, std::string> out;
  for (auto& e : fs::recursive_directory_iterator(root)) {
    struct stat sb {};
    ::lstat(e.path().c_str(), &sb);
    std::string v = std::to_string(sb.st_mode) + " " + std::to_string(sb.st_mtim.tv_sec) + "." +
                    std::to_string(sb.st_mtim.tv_nsec);
    if (e.is_regular_file()) v += " " + readFile(e.path().string()).value_or("?");
    out[fs::relative(e.path(), root).string()] = v;
  }
  return out;
}

class SftpProxy : public qv::testing::SshdSuite {
 protected:
  void SetUp() override {
    SshdSuite::SetUp();
    if (HasFatalFailure()) return;
    i18n::setLang("en");
    st_ = *store::Store::Open(data_.path());
    hk_ = *sshx::HostKeys::NewHostKeys(data_ / "known_hosts");
    auto key = sshx::LoadOrCreateAppKey(data_.path());
    ASSERT_TRUE(key);
    svc_ = std::make_unique<ServerService>(st_, hk_, *key);
    ASSERT_TRUE(sshd_->authorize(key->publicLine));
    server_ = addServer(sshd_->port());
  }
  void TearDown() override { i18n::setLang("ru"); }

  std::string addServer(int port) {
    store::Server s;
    s.Host = sshd_->host();
    s.Port = port;
    s.User = peers::Sshd::kUser;
    auto saved = svc_->Save(s);
    EXPECT_TRUE(saved);
    return saved ? saved->ID : "";
  }
  void trust(const std::string& id) {
    auto first = svc_->Test(Context::background(), id);
    ASSERT_TRUE(first);
    ASSERT_EQ(first->Status, "hostkey_unknown");
    auto r = svc_->TrustHostKey(Context::background(), id, first->Fingerprint);
    ASSERT_TRUE(r) << r.error().text();
  }
  qv::testing::ProgramResult proxy(const std::string& id) {
    return qv::testing::runProgram(QV_PROGRAM, {"sftp-proxy", id}, {{"BACKUP_DATA_DIR", data_.path()}},
                                   work_.path());
  }

  TempDir data_, work_;
  std::shared_ptr<store::Store> st_;
  std::shared_ptr<sshx::HostKeys> hk_;
  std::unique_ptr<ServerService> svc_;
  std::string server_;
};

TEST_F(SftpProxy, SftpClientRoundTripsAFileThroughIt) {
  trust(server_);
  std::string data(3 * 1024 * 1024 + 17, '\0');
  std::mt19937 rng(7);
  for (auto& c : data) c = static_cast<char>(rng());
  ASSERT_TRUE(writeFileAtomic(work_ / "up.bin", data, 0600));
  // A trap ssh first on PATH: the proxy speaks SSH itself and never starts one.
  fs::create_directories(work_ / "trap");
  ASSERT_TRUE(writeFileAtomic(work_ / "trap/ssh", "#!/bin/sh\ntouch '" + (work_ / "trap/ran") + "'\nexit 1\n", 0755));
  ASSERT_TRUE(writeFileAtomic(work_ / "batch",
                        "put up.bin remote.bin\nget remote.bin down.bin\nrm remote.bin\n", 0600));
  const auto before = folderState(data_.path());

  auto r = qv::testing::runProgram(
      "/usr/bin/sftp", {"-b", "batch", "-D", std::string(QV_PROGRAM) + " sftp-proxy " + server_, "ignored"},
      {{"BACKUP_DATA_DIR", data_.path()}, {"PATH", (work_ / "trap") + ":" + std::getenv("PATH")}},
      work_.path());
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  auto down = readFile(work_ / "down.bin");
  ASSERT_TRUE(down);
  EXPECT_TRUE(*down == data) << "the file came back changed";
  EXPECT_FALSE(fs::exists(sshd_->userHome() + "/remote.bin"));
  EXPECT_FALSE(fs::exists(work_ / "trap/ran"));
  EXPECT_EQ(folderState(data_.path()), before);

  // End of input from restic ends the session: the server closes the subsystem, status 0.
  auto eof = proxy(server_);
  EXPECT_EQ(eof.status, 0) << eof.err;
  EXPECT_EQ(eof.out, "");
  EXPECT_EQ(eof.err, "");
}

// Each failure: status 1, nothing on standard output, one line on standard error in the language
// of the settings, and the data folder (known_hosts included) as it was.
TEST_F(SftpProxy, FailuresEndWithOneLineAndChangeNothing) {
  const std::string noKnownHosts = server_;  // never checked: its key is unknown
  fs::remove(data_ / "known_hosts");          // and the proxy must not make the file
  ASSERT_TRUE(st_->SetLanguage("en"));

  auto run = [&](const std::string& id) {
    const auto before = folderState(data_.path());
    auto r = proxy(id);
    EXPECT_EQ(r.status, 1) << id;
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("Quorvel: ")) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(folderState(data_.path()), before) << id;
    return r.err;
  };

  EXPECT_EQ(run("nosuchid"), "Quorvel: " + i18n::T("store.serverNotFound") + "\n");
  EXPECT_EQ(run(noKnownHosts), "Quorvel: " + i18n::T("run.hostkeyNotTrusted") + "\n");
  ASSERT_TRUE(st_->SetLanguage("ru"));
  i18n::setLang("ru");
  EXPECT_EQ(run(noKnownHosts), "Quorvel: " + i18n::T("run.hostkeyNotTrusted") + "\n");
  i18n::setLang("en");

  EXPECT_FALSE(fs::exists(data_ / "known_hosts"));

  // A refused login, then a changed key.
  ASSERT_TRUE(writeFileAtomic(data_ / "known_hosts", "", 0600));
  trust(server_);
  std::string knownHosts = *readFile(data_ / "known_hosts");
  sshd_->resetUser();
  EXPECT_NE(run(server_), "");
  ASSERT_TRUE(sshd_->swapHostKey());
  ASSERT_TRUE(st_->SetLanguage("en"));
  EXPECT_EQ(run(server_), "Quorvel: " + i18n::T("test.hostkeyChanged") + "\n");
  EXPECT_EQ(*readFile(data_ / "known_hosts"), knownHosts);
}

// A server copy through the program's own proxy: the first update creates it with the archive's
// chunker parameters; cut at its first pack it keeps its status and the next update completes it
// to a passing check; it is browsed by its ID. A server the proxy cannot use puts the proxy's own
// line in the copy's status.
TEST_F(SftpProxy, AServerCopyIsUpdatedThroughItAndResumesAfterACut) {
  trust(server_);
  ASSERT_TRUE(st_->SetBackupDir(work_ / "backup"));
  std::mt19937_64 rng(3);
  std::string big(12 << 20, '\0');
  for (auto& ch : big) ch = static_cast<char>(rng());
  for (const auto& [path, text] : std::map<std::string, std::string>{
           {"site/files/index.php", "<?php echo 1;"},
           {"site/files/img/logo.png", std::string(200000, 'p')},
           {"site/files/video.bin", big},
           {"site/db/dump.sql", "CREATE TABLE t (x int);"},
           {"site/manifest.tsv", "path\tsize\n"}}) {
    fs::create_directories(fs::path(work_ / path).parent_path());
    ASSERT_TRUE(writeFileAtomic(work_ / path, text, 0600));
  }
  auto secrets = std::make_shared<secret::File>(data_.path());
  auto archive = std::make_shared<Archive>(st_, secrets, data_.path());
  archive->setSelfExe(QV_PROGRAM);
  ArchiveService svc(archive);
  const auto bg = Context::background();
  qv::testing::Recorder rec;
  auto snap = archive->For("p1")->Archive(bg, work_ / "site", rec);
  ASSERT_TRUE(snap) << snap.error().text() << rec.dump();

  // The test user's home outlives the server: an earlier run's copy must not be found there.
  const std::string place = sshd_->userHome() + "/copies/q";
  fs::remove_all(sshd_->userHome() + "/copies");
  store::CopyTarget t;
  t.Kind = "server";
  t.ServerID = server_;
  t.Path = "~/copies/q";
  auto c = svc.SaveCopy(t, "");
  ASSERT_TRUE(c) << c.error().text();
  st_->SetCopyStatus(c->ID, {store::CheckStatus::Warning, "before", Time::now(), ""});

  const Context cut = bg.withCancel();
  std::atomic<bool> stop{false};
  std::thread watch([&] {
    while (!stop) {
      std::error_code ec;
      for (auto it = fs::recursive_directory_iterator(place + "/data", ec);
           !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_regular_file()) {
          cut.cancel();
          return;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  auto first = svc.SyncCopy(cut, c->ID);
  stop = true;
  watch.join();
  ASSERT_FALSE(first);
  EXPECT_TRUE(is(first.error(), ErrCanceled)) << first.error().text();
  EXPECT_EQ(st_->Copy(c->ID)->Status->Message, "before");
  // restic's proxy ends with restic: no process of it is left behind.
  auto proxies = [&] {
    int n = 0;
    for (const auto& e : fs::directory_iterator("/proc")) {
      auto cmd = readFile(e.path() / "cmdline");
      if (!cmd) continue;
      std::replace(cmd->begin(), cmd->end(), '\0', ' ');
      n += cmd->find("sftp-proxy " + server_) != std::string::npos;
    }
    return n;
  };
  for (int i = 0; i < 100 && proxies() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(proxies(), 0);

  auto done = svc.SyncCopy(bg, c->ID);
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ(done->Status->Status, store::CheckStatus::OK);
  auto copy = archive->copyRepo(*c);
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->Path, "sftp:" + server_ + ":copies/q");
  EXPECT_TRUE(fs::exists(place + "/config"));
  auto check = copy->run(bg, "", {}, {"check", "--read-data"});
  EXPECT_TRUE(check) << check.error().text();

  auto list = svc.Snapshots(bg, c->ID, "p1");
  ASSERT_TRUE(list) << list.error().text();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].Original, snap->SnapshotID);
  auto files = svc.Ls(bg, c->ID, (*list)[0].ID, "/files");
  ASSERT_TRUE(files) << files.error().text();
  ASSERT_EQ(files->size(), 3u);
  EXPECT_EQ((*files)[0].Name, "img");

  // A server whose key was never confirmed, then one without SFTP: the proxy's line, not
  // restic's, and nothing is created.
  ASSERT_TRUE(st_->SetLanguage("en"));
  auto plain = peers::Sshd::start({.extraUsers = {}, .rootLogin = false, .sftp = false});
  ASSERT_TRUE(plain) << plain.error().text();
  auto key = sshx::LoadAppKey(data_.path());
  ASSERT_TRUE(key && (*plain)->authorize(key->publicLine));
  store::CopyTarget u = t;
  u.ServerID = addServer((*plain)->port());
  auto uc = svc.SaveCopy(u, "");
  ASSERT_TRUE(uc) << uc.error().text();
  auto refused = svc.SyncCopy(bg, uc->ID);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Quorvel: " + i18n::T("run.hostkeyNotTrusted"));
  EXPECT_EQ(st_->Copy(uc->ID)->Status->Message, refused.error().text());
  trust(u.ServerID);
  auto noSftp = svc.SyncCopy(bg, uc->ID);
  ASSERT_FALSE(noSftp);
  EXPECT_TRUE(noSftp.error().text().starts_with("Quorvel: ")) << noSftp.error().text();
  EXPECT_NE(noSftp.error().text().find("subsystem"), std::string::npos) << noSftp.error().text();
  EXPECT_FALSE(*archive->copyCreated(uc->ID));
}

// A server without the sftp subsystem refuses the request; the proxy says so in its one line.
TEST_F(SftpProxy, RefusedSubsystemIsAFailure) {
  auto plain = peers::Sshd::start({.extraUsers = {}, .rootLogin = false, .sftp = false});
  ASSERT_TRUE(plain) << plain.error().text();
  const std::string id = addServer((*plain)->port());
  trust(id);
  auto key = sshx::LoadAppKey(data_.path());
  ASSERT_TRUE(key);
  ASSERT_TRUE((*plain)->authorize(key->publicLine));
  const auto before = folderState(data_.path());
  auto r = proxy(id);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("Quorvel: ")) << r.err;
  EXPECT_NE(r.err.find("subsystem"), std::string::npos) << r.err;  // libssh's own text
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_EQ(folderState(data_.path()), before);
}

}  // namespace
}  // namespace qv::app
