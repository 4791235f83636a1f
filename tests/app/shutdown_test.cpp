// Quitting in the middle of a backup, as the user or the system would: the program ends with
// status 0 within seconds, the run is stored as canceled, and nothing is left half-done (no
// temporary file under a final name, no lock in the archive, a whole configuration file).
#include <signal.h>

#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/file.h"
#include "core/json.h"
#include "peers/sample_site.h"
#include "store/store.h"
#include "support/remote_site.h"
#include "support/run_program.h"
#include "support/serve_process.h"
#include "support/spawned.h"
#include "support/ws_client.h"

namespace qv::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qv::testing::ServeProcess;
using qv::testing::WsClient;

class QuitDuringBackup : public qv::testing::RemoteSiteTest {
 protected:
  void SetUp() override {
    RemoteSiteTest::SetUp();
    if (HasFatalFailure()) return;
    makeSite("DB_NAME=x\n", 12);
    ASSERT_TRUE(writeFileAtomic(siteRoot_ + "/zz-big.bin", peers::noise(96 * 1024 * 1024), 0644));
    auto st = store::Store::Open(data_.path());
    ASSERT_TRUE(st);
    ASSERT_TRUE((*st)->SetBackupDir(data_ / "backups"));
    store::Server s;
    s.Host = sshd_->host();
    s.Port = sshd_->port();
    s.User = peers::Sshd::kUser;
    auto server = (*st)->SaveServer(s);
    ASSERT_TRUE(server);
    store::Project p;
    p.Name = "Shop";
    p.ServerID = server->ID;
    p.Root = siteRoot_;
    auto project = (*st)->SaveProject(p);
    ASSERT_TRUE(project);
    project_ = *project;
  }

  std::map<std::string, std::string> env() const {
    return {{"BACKUP_DATA_DIR", data_.path()}, {"BACKUP_SECRETS", "file"}, {"LANGUAGE", "en"}};
  }

  // Opens a page, starts the backup and waits for the first progress of `phase` that tells of
  // work done (so the transfer or restic is under way); whether it came.
  bool startAndReach(ServeProcess& serve, WsClient& page, const std::string& phase) {
    const std::string self = "127.0.0.1:" + std::to_string(serve.port());
    if (page.open(serve.port(), "/bridge", self, "http://" + self) != 101) return false;
    page.sendText(R"({"token":")" + serve.token() + R"("})");
    page.sendText(json::dump(json::Json{
        {"id", 1}, {"service", "ProjectService"}, {"method", "Start"}, {"args", json::Json::array({project_.ID})}}));
    const auto until = std::chrono::steady_clock::now() + 120s;
    while (std::chrono::steady_clock::now() < until) {
      auto f = page.read(60s);
      if (!f) return false;
      auto j = json::parse(f->payload);
      if (!j) continue;
      if (j->contains("ok") && (*j)["ok"] == false) {
        ADD_FAILURE() << "the start failed: " << f->payload;
        return false;
      }
      if ((*j)["event"] == "backup:done") return false;
      if ((*j)["event"] == "backup:progress" && (*j)["data"]["phase"] == phase &&
          (*j)["data"]["done"].get<int64_t>() > 0) {
        return true;
      }
    }
    return false;
  }

  // Quits the running program by a second start with --quit, or by SIGTERM: it must end with
  // status 0 within 5 seconds and leave nothing half-done.
  template <class Process>
  void quitAndCheck(Process& program, bool secondStartQuits) {
    const auto before = std::chrono::steady_clock::now();
    if (secondStartQuits) {
      auto r = qv::testing::runProgram(QV_PROGRAM, {"--quit"}, env(), data_.path());
      EXPECT_EQ(r.status, 0) << r.err;
    } else {
      ASSERT_EQ(::kill(program.pid(), SIGTERM), 0);
    }
    EXPECT_EQ(program.wait(10s), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
    expectNothingLeftHalfDone();
  }

  // What must hold after any quit.
  void expectNothingLeftHalfDone() {
    auto st = store::Store::Open(data_.path());
    ASSERT_TRUE(st) << st.error().text();
    auto p = (*st)->Project(project_.ID);
    ASSERT_TRUE(p);
    ASSERT_TRUE(p->LastRun.has_value());
    EXPECT_EQ(p->LastRun->Status, "canceled");
    EXPECT_FALSE(fs::exists(data_ / "config.json.tmp"));
    std::error_code ec;
    for (auto& e : fs::recursive_directory_iterator(data_ / "work", ec)) {
      const std::string name = e.path().filename().string();
      EXPECT_FALSE(name.starts_with(".~qvtmp-")) << e.path();
      EXPECT_FALSE(name.ends_with(".part")) << e.path();
    }
    // An interrupted restic removes its lock from the archive.
    if (fs::exists(data_ / "backups/archive/locks")) {
      EXPECT_TRUE(fs::is_empty(data_ / "backups/archive/locks")) << "a lock is left in the archive";
    }
  }

  // Clicks the item labelled `label` in the tray menu that the process `pid` exports over D-Bus.
  static bool clickTrayItem(pid_t pid, const std::string& label) {
    const std::string menu = "/org/ayatana/NotificationItem/quorvel/Menu";
    auto gdbus = [](std::vector<std::string> args) {
      args.insert(args.begin(), {"call", "--session", "--timeout", "3"});
      return qv::testing::runProgram("/usr/bin/gdbus", args, {}, "/");
    };
    const std::regex item(R"(\((\d+), \{[^}]*'label': <')" + label + "'>");
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < until) {
      auto names = gdbus({"--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus", "--method",
                          "org.freedesktop.DBus.ListNames"});
      const std::regex unique(R"('(:1\.\d+)')");
      for (std::sregex_iterator it(names.out.begin(), names.out.end(), unique), end; it != end; ++it) {
        const std::string name = (*it)[1];
        auto owner = gdbus({"--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus", "--method",
                            "org.freedesktop.DBus.GetConnectionUnixProcessID", name});
        if (owner.out != "(uint32 " + std::to_string(pid) + ",)\n") continue;
        auto layout = gdbus({"--dest", name, "--object-path", menu, "--method", "com.canonical.dbusmenu.GetLayout", "0",
                             "int32 -1", "@as []"});
        std::smatch m;
        if (!std::regex_search(layout.out, m, item)) continue;
        auto clicked = gdbus({"--dest", name, "--object-path", menu, "--method", "com.canonical.dbusmenu.Event",
                              m[1].str(), "clicked", "<int32 0>", "uint32 0"});
        return clicked.status == 0;
      }
      std::this_thread::sleep_for(200ms);
    }
    return false;
  }

  // Whether a file of the transfer is being written within two minutes.
  bool transferUnderWay() const {
    const auto until = std::chrono::steady_clock::now() + 120s;
    while (std::chrono::steady_clock::now() < until) {
      std::error_code ec;
      for (auto& e : fs::recursive_directory_iterator(data_ / "work", ec)) {
        if (e.path().filename().string().starts_with(".~qvtmp-") && e.file_size(ec) > 0) return true;
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  store::Project project_;
};

TEST_F(QuitDuringBackup, ServeEndsCleanlyOnSignalOrQuitInEveryPhase) {
  struct Case {
    const char* what;
    const char* phase;
    bool secondStartQuits;  // else SIGTERM
  };
  for (const Case& c : {Case{"SIGTERM during the transfer", "files", false},
                        Case{"--quit during the transfer", "files", true},
                        Case{"SIGTERM while archiving", "archive", false}}) {
    SCOPED_TRACE(c.what);
    ServeProcess serve(QV_PROGRAM, {}, env(), data_.path());
    ASSERT_GT(serve.port(), 0) << serve.line();
    WsClient page;
    ASSERT_TRUE(startAndReach(serve, page, c.phase)) << "the backup never reached " << c.phase;
    quitAndCheck(serve, c.secondStartQuits);
  }
}

// The window's program, started hidden, backs up from its tray menu; SIGTERM or a second start
// with --quit ends it as cleanly as the backend. Needs a display and a session bus of its own.
TEST_F(QuitDuringBackup, WindowEndsCleanlyOnSignalOrQuit) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under with_xvfb.sh";
  ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "run under dbus-run-session";
  {
    auto st = store::Store::Open(data_.path());
    ASSERT_TRUE(st && (*st)->SetLanguage("en"));
  }
  for (const bool secondStartQuits : {false, true}) {
    SCOPED_TRACE(secondStartQuits ? "--quit" : "SIGTERM");
    qv::testing::Spawned app(QV_PROGRAM, {"--hidden"}, env(), data_.path());
    ASSERT_GT(app.pid(), 0);
    ASSERT_TRUE(clickTrayItem(app.pid(), "Back up all projects"));
    ASSERT_TRUE(transferUnderWay()) << "the backup never reached the transfer";
    quitAndCheck(app, secondStartQuits);
  }
}

}  // namespace
}  // namespace qv::app
