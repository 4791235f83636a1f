// The SFTP proxy mode of the real program against a real sshd: OpenSSH's sftp client speaks
// through it, and every failure ends it with one line and status 1, the data folder untouched.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <algorithm>
#include <map>
#include <random>

#include <gtest/gtest.h>

#include "app/archive.h"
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

// restic reaches a server copy through the program's own proxy: init with the archive's chunker
// parameters, copy, then the copy is browsed by its ID and passes restic's check.
TEST_F(SftpProxy, ResticFillsAndReadsAServerCopyThroughIt) {
  trust(server_);
  ASSERT_TRUE(st_->SetBackupDir(work_ / "backup"));
  for (const auto& [path, text] : std::map<std::string, std::string>{
           {"site/files/index.php", "<?php echo 1;"},
           {"site/files/img/logo.png", std::string(200000, 'p')},
           {"site/db/dump.sql", "CREATE TABLE t (x int);"},
           {"site/manifest.tsv", "path\tsize\n"}}) {
    fs::create_directories(fs::path(work_ / path).parent_path());
    ASSERT_TRUE(writeFileAtomic(work_ / path, text, 0600));
  }
  auto secrets = std::make_shared<secret::File>(data_.path());
  auto archive = std::make_shared<Archive>(st_, secrets, data_.path());
  archive->selfExe = QV_PROGRAM;
  ArchiveService svc(archive);
  const auto bg = Context::background();
  qv::testing::Recorder rec;
  auto snap = archive->For("p1")->Archive(bg, work_ / "site", rec);
  ASSERT_TRUE(snap) << snap.error().text() << rec.dump();

  // The test user's home outlives the server: an earlier run's copy must not be found there.
  fs::remove_all(sshd_->userHome() + "/copies");
  store::CopyTarget t;
  t.Kind = "server";
  t.ServerID = server_;
  t.Path = "~/copies/q";
  t.Enabled = true;
  auto c = st_->SaveCopy(t);
  ASSERT_TRUE(c) << c.error().text();
  ASSERT_TRUE(secrets->Set(Archive::copyPasswordKey(c->ID), "copy password 2"));
  auto main = archive->repo();
  auto copy = archive->copyRepo(*c);
  ASSERT_TRUE(main && copy);
  EXPECT_EQ(copy->Path, "sftp:" + server_ + ":copies/q");
  auto init = copy->InitCopy(bg, *main);
  ASSERT_TRUE(init) << init.error().text();
  auto copied = copy->CopyFrom(bg, *main, "");
  ASSERT_TRUE(copied) << copied.error().text();
  EXPECT_TRUE(fs::exists(sshd_->userHome() + "/copies/q/config"));

  auto list = svc.Snapshots(bg, c->ID, "p1");
  ASSERT_TRUE(list) << list.error().text();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].Original, snap->SnapshotID);
  auto files = svc.Ls(bg, c->ID, (*list)[0].ID, "/files");
  ASSERT_TRUE(files) << files.error().text();
  ASSERT_EQ(files->size(), 2u);
  EXPECT_EQ((*files)[0].Name, "img");
  auto check = copy->run(bg, "", {}, {"check", "--read-data"});
  EXPECT_TRUE(check) << check.error().text();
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
