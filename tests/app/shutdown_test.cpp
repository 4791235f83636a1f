// Quitting in the middle of a backup, as the user or the system would: the program ends with
// status 0 within seconds, the run is stored as canceled, and nothing is left half-done (no
// temporary file under a final name, no lock in the archive, a whole configuration file).
#include <signal.h>

#include <filesystem>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/archive_service.h"
#include "core/file.h"
#include "core/json.h"
#include "peers/s3.h"
#include "peers/sample_site.h"
#include "core/time.h"
#include "schedule/schedule.h"
#include "secret/secret.h"
#include "store/store.h"
#include "support/remote_site.h"
#include "support/run_program.h"
#include "support/secret_scan.h"
#include "support/serve_process.h"
#include "support/spawned.h"
#include "support/cut_relay.h"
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
    p.Name = "Shop_1 & Co";  // shown literally in the tray
    p.ServerID = server->ID;
    p.Root = siteRoot_;
    auto project = (*st)->SaveProject(p);
    ASSERT_TRUE(project);
    project_ = *project;
    // A second project, backed up daily at 03:00: the tray names its next slot while nothing runs.
    store::Project daily = p;
    daily.Name = "Zeta";  // after the first in "back up all" order
    daily.Schedule = schedule::Spec{.Mode = schedule::ScheduleMode::Daily, .Time = "03:00", .Weekdays = std::nullopt, .Hours = 0};
    ASSERT_TRUE((*st)->SaveProject(daily));
  }

  std::map<std::string, std::string> env() const {
    return {{"BACKUP_DATA_DIR", data_.path()}, {"BACKUP_SECRETS", "file"}, {"LANGUAGE", "en"}};
  }

  // Opens a page, starts the backup and waits for the first progress of `phase` that tells of
  // work done (so the transfer or restic is under way); whether it came.
  bool startAndReach(ServeProcess& serve, WsClient& page, const std::string& phase) {
    return startAndAwait(serve, page, [&](const json::Json& e) {
      return e["event"] == "backup:progress" && e["data"]["phase"] == phase && e["data"]["done"].get<int64_t>() > 0;
    });
  }

  // Opens a page, starts the backup and waits for an event that `match` accepts; whether it came.
  bool startAndAwait(ServeProcess& serve, WsClient& page, const std::function<bool(const json::Json&)>& match) {
    const std::string self = "127.0.0.1:" + std::to_string(serve.port());
    if (page.open(serve.port(), "/bridge", self, "http://" + self) != 101) return false;
    page.sendText(R"({"token":")" + serve.token() + R"("})");
    page.sendText(json::dump(json::Json{
        {"id", 1}, {"service", "ProjectService"}, {"method", "Start"}, {"args", json::Json::array({project_.ID})}}));
    const auto until = std::chrono::steady_clock::now() + 120s;
    while (std::chrono::steady_clock::now() < until) {
      auto f = page.read(60s);
      if (!f) return false;
      scan_.checkText("an event the page received", f->payload);
      auto j = json::parse(f->payload);
      if (!j) continue;
      if (j->contains("ok") && (*j)["ok"] == false) {
        ADD_FAILURE() << "the start failed: " << f->payload;
        return false;
      }
      if ((*j)["event"] == "backup:done") return false;
      if (match(*j)) return true;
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
    EXPECT_EQ(p->LastRun->Status, store::RunStatus::Canceled);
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

  // Calls a D-Bus method on the session bus.
  static qv::testing::ProgramResult gdbus(std::vector<std::string> args) {
    args.insert(args.begin(), {"call", "--session", "--timeout", "3"});
    return qv::testing::runProgram("/usr/bin/gdbus", args, {}, "/");
  }
  static constexpr const char* kMenu = "/org/ayatana/NotificationItem/quorvel/Menu";

  // The bus name under which the process `pid` exports its tray menu, once it does (30 s).
  static std::string trayOwner(pid_t pid) {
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
        if (gdbus({"--dest", name, "--object-path", kMenu, "--method", "com.canonical.dbusmenu.GetLayout", "0",
                   "int32 -1", "@as []"}).status == 0) {
          return name;
        }
      }
      std::this_thread::sleep_for(200ms);
    }
    return {};
  }

  static std::string menuLayout(const std::string& owner) {
    return gdbus({"--dest", owner, "--object-path", kMenu, "--method", "com.canonical.dbusmenu.GetLayout", "0",
                  "int32 -1", "@as []"})
        .out;
  }

  // Clicks the item labelled `label` in the tray menu that the process `pid` exports over D-Bus.
  static bool clickTrayItem(pid_t pid, const std::string& label) {
    const std::string owner = trayOwner(pid);
    if (owner.empty()) return false;
    const std::regex item(R"(\((\d+), \{[^}]*'label': <')" + label + "'>");
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < until) {
      const std::string layout = menuLayout(owner);
      std::smatch m;
      if (std::regex_search(layout, m, item)) {
        return gdbus({"--dest", owner, "--object-path", kMenu, "--method", "com.canonical.dbusmenu.Event", m[1].str(),
                      "clicked", "<int32 0>", "uint32 0"})
                   .status == 0;
      }
      std::this_thread::sleep_for(200ms);
    }
    return false;
  }

  // Waits until the tray's status line (its first item) reads `label` as exported, i.e. with a
  // literal "_" doubled; the last label seen when it does not within `limit`.
  static std::string waitForTrayStatus(pid_t pid, const std::string& label, std::chrono::seconds limit = 10s) {
    const std::string owner = trayOwner(pid);
    const std::regex first(R"(\[<\((\d+), \{[^}]*'label': <'([^']*)'>)");
    std::string seen;
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      const std::string layout = menuLayout(owner);
      std::smatch m;
      if (std::regex_search(layout, m, first)) seen = m[2];
      if (seen == label) return seen;
      std::this_thread::sleep_for(200ms);
    }
    return seen;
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

  // X windows whose name is exactly `name`, visible ones only.
  static std::vector<std::string> windows(const std::string& name) {
    auto r = qv::testing::runProgram("/usr/bin/xdotool", {"search", "--onlyvisible", "--name", "^" + name + "$"}, {}, "/");
    std::vector<std::string> ids;
    std::istringstream in(r.out);
    for (std::string id; std::getline(in, id);) {
      if (!id.empty()) ids.push_back(id);
    }
    return ids;
  }
  static int countWindows(const std::string& name) { return static_cast<int>(windows(name).size()); }
  static std::string waitForWindow(const std::string& name) {
    const auto until = std::chrono::steady_clock::now() + 15s;
    while (std::chrono::steady_clock::now() < until) {
      if (auto ids = windows(name); !ids.empty()) return ids.front();
      std::this_thread::sleep_for(100ms);
    }
    return {};
  }
  static bool waitForNoWindow(const std::string& name) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < until) {
      if (windows(name).empty()) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
  // Gives `window` the keyboard focus (there is no window manager) and types `keys` into it.
  static void pressKeys(const std::string& window, const std::vector<std::string>& keys) {
    qv::testing::runProgram("/usr/bin/xdotool", {"windowfocus", "--sync", window}, {}, "/");
    std::this_thread::sleep_for(300ms);
    for (const auto& k : keys) {
      qv::testing::runProgram("/usr/bin/xdotool", {"key", k}, {}, "/");
      std::this_thread::sleep_for(200ms);
    }
  }
  // The whole display, into the folder of user-interface screenshots, once the page behind the
  // dialog shows the running project's card (the window sits at 50,20).
  static void screenshot(const std::string& name) {
    const fs::path dir = fs::path(QV_ARTIFACTS) / "ui";
    fs::create_directories(dir);
    const std::string file = (dir / (name + ".png")).string();
    for (int i = 0; i < 40; ++i) {
      qv::testing::runProgram("/usr/bin/import", {"-window", "root", file}, {}, "/");
      auto px = qv::testing::runProgram("/usr/bin/convert", {file, "-format", "%[pixel:p{330,200}]", "info:"}, {}, "/");
      if (px.out == "srgb(32,44,68)") return;
      std::this_thread::sleep_for(250ms);
    }
  }

  // The archive password nowhere but in the secret store: not in the data folder's other files,
  // the events the page got, or the command line of any process seen during the test.
  void expectNoSecrets() {
    scan_.stopSampling();
    secret::File secrets(data_.path());
    auto pw = secrets.Get(Archive::passwordKey(data_ / "backups/archive"));
    ASSERT_TRUE(pw) << "the archive password is not stored";
    scan_.addSecret(*pw);
    scan_.checkTree(data_.path(), {"secrets", "keys", "backups/archive", "cache"});
    for (const auto& hit : scan_.hits()) ADD_FAILURE() << hit;
  }

  store::Project project_;
  qv::testing::SecretScan scan_;
};

TEST_F(QuitDuringBackup, ServeEndsCleanlyOnSignalOrQuitInEveryPhase) {
  struct Case {
    const char* what;
    const char* phase;
    bool secondStartQuits;  // else SIGTERM
  };
  scan_.startSampling();
  for (const Case& c : {Case{"SIGTERM during the transfer", "files", false},
                        Case{"--quit during the transfer", "files", true},
                        Case{"SIGTERM while archiving", "archive", false}}) {
    SCOPED_TRACE(c.what);
    // An uncompressed stream on loopback can carry the big file within one progress report:
    // the transfer cases slow it down so the quit comes while it runs.
    if (std::string_view(c.phase) == "files") {
      ASSERT_TRUE(sshd_->throttleTar());
    } else {
      ASSERT_TRUE(sshd_->setUserPath("/usr/bin:/bin"));
    }
    ServeProcess serve(QV_PROGRAM, {}, env(), data_.path());
    ASSERT_GT(serve.port(), 0) << serve.line();
    WsClient page;
    ASSERT_TRUE(startAndReach(serve, page, c.phase)) << "the backup never reached " << c.phase;
    quitAndCheck(serve, c.secondStartQuits);
  }
  expectNoSecrets();
}

// A copy in a slow cloud is being made for the first time when the quit comes: the interrupted
// creation is not followed by a look at the copy's place that outlasts the quit.
TEST_F(QuitDuringBackup, ServeEndsCleanlyWhileACopyIsFirstCreated) {
  auto s3 = peers::S3Server::start();
  ASSERT_TRUE(s3) << s3.error().text();
  // Every piece of the conversation waits 3 s on the way: one look at the copy takes longer
  // than the whole quit may.
  qv::testing::CutRelay slow({.targetPort = (*s3)->port(), .bytesPerSecond = 0, .delay = 3000ms});
  ASSERT_GT(slow.port(), 0);
  {
    auto st = store::Store::Open(data_.path());
    ASSERT_TRUE(st);
    store::CopyTarget t;
    t.Kind = "s3";
    t.Name = "Slow cloud";
    t.Endpoint = "https://127.0.0.1:" + std::to_string(slow.port());
    t.Bucket = "qv-slow";
    t.KeyID = (*s3)->keyID();
    t.Enabled = true;
    auto c = (*st)->SaveCopy(t);
    ASSERT_TRUE(c) << c.error().text();
    ASSERT_TRUE(secret::File(data_.path()).Set(Archive::copyS3Key(c->ID), (*s3)->secret()));
  }
  auto environment = env();
  environment["SSL_CERT_FILE"] = (*s3)->caFile();
  ServeProcess serve(QV_PROGRAM, {}, environment, data_.path());
  ASSERT_GT(serve.port(), 0) << serve.line();
  WsClient page;
  ASSERT_TRUE(startAndAwait(serve, page, [](const json::Json& e) {
    if (e["event"] != "backup:log") return false;
    const std::string text = e["data"]["text"];
    return text == "Creating archive copy \"Slow cloud\"…" || text == "Создаю копию архива «Slow cloud»…";
  })) << "the copy's creation never began";
  std::this_thread::sleep_for(2s);  // restic is talking to the cloud now
  quitAndCheck(serve, false);
}

// The window's program, started hidden, backs up from its tray menu. Quitting then asks first:
// the question comes over the window, Escape keeps the backup going, a second request brings the
// same question back rather than a second one, and "Stop and quit" (or SIGTERM, which nobody
// answers) ends the program as cleanly as the backend. Needs a display and a session bus of its
// own; leaves screenshots of the question in both languages.
TEST_F(QuitDuringBackup, WindowAsksThenEndsCleanly) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under with_xvfb.sh";
  ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "run under dbus-run-session";
  // The daily project's next slot as the tray writes it.
  const Time now = Time::now();
  Time slot = now.atClock(3, 0);
  if (slot <= now) slot = slot.addDays(1);
  char when[32];
  std::snprintf(when, sizeof when, "%02d.%02d 03:00", slot.civil().day, slot.civil().month);
  struct Case {
    const char* lang;
    const char* next;
    const char* running;
    const char* waiting;
    const char* backupAll;
    const char* openItem;
    const char* quitItem;
    const char* title;
    bool stopByAnswer;  // else SIGTERM while the question is open
  };
  for (const Case& c : {Case{"en", "Next backup: ", "Backing up: ", ", waiting: 1", "Back up all projects", "Open Quorvel", "Quit Quorvel",
                             "A backup is running", false},
                        Case{"ru", "Следующий бэкап: ", "Идёт бэкап: ", ", ждут: 1", "Сделать бэкап всех проектов",
                             "Открыть Quorvel", "Выйти из Quorvel", "Идёт бэкап", true}}) {
    SCOPED_TRACE(c.lang);
    Time lastFinished;  // of an earlier case's run
    {
      auto st = store::Store::Open(data_.path());
      ASSERT_TRUE(st && (*st)->SetLanguage(c.lang));
      if (auto p = (*st)->Project(project_.ID); p && p->LastRun) lastFinished = p->LastRun->Finished;
    }
    // Every case transfers the big file anew, slowly enough that the backup outlasts the questions.
    fs::remove_all(data_ / "work");
    ASSERT_TRUE(sshd_->throttleTar());
    qv::testing::Spawned app(QV_PROGRAM, {"--hidden"}, env(), data_.path());
    ASSERT_GT(app.pid(), 0);
    EXPECT_EQ(waitForTrayStatus(app.pid(), c.next + std::string(when)), c.next + std::string(when));
    ASSERT_TRUE(clickTrayItem(app.pid(), c.backupAll));
    ASSERT_TRUE(transferUnderWay()) << "the backup never reached the transfer";
    // Within one refresh (3 s) the status line names the running project, "_" and "&" as typed,
    // and counts the daily project that waits for the server (one run per server).
    const std::string running = c.running + std::string("Shop__1 & Co") + c.waiting;
    EXPECT_EQ(waitForTrayStatus(app.pid(), running), running);

    // The tray's Quit asks over the shown window; Escape answers "Don't quit".
    ASSERT_TRUE(clickTrayItem(app.pid(), c.quitItem));
    std::string dialog = waitForWindow(c.title);
    ASSERT_FALSE(dialog.empty()) << "no question appeared";
    EXPECT_FALSE(waitForWindow("Quorvel").empty()) << "the question came without the window";
    screenshot(std::string("quit-question-") + c.lang);
    pressKeys(dialog, {"Escape"});
    ASSERT_TRUE(waitForNoWindow(c.title)) << "Escape did not close the question";
    std::this_thread::sleep_for(1s);
    ASSERT_EQ(app.wait(100ms), -1) << "Escape ended the program";
    {
      auto st = store::Store::Open(data_.path());
      ASSERT_TRUE(st);
      const auto p = (*st)->Project(project_.ID);
      EXPECT_TRUE(!p->LastRun || p->LastRun->Finished == lastFinished) << "Escape stopped the backup";
    }

    // This bus has no notification-area host, so closing the window minimizes it and never hides
    // it (hiding with a host is the window test's); the tray's Open brings it to the front.
    const std::string window = waitForWindow("Quorvel");
    ASSERT_FALSE(window.empty());
    qv::testing::runProgram("/usr/bin/python3", {QV_SOURCE_DIR "/tests/shell/close_window.py", window}, {}, "/");
    std::this_thread::sleep_for(1s);
    EXPECT_FALSE(windows("Quorvel").empty()) << "closing hid the window without a notification-area host";
    ASSERT_EQ(app.wait(100ms), -1) << "closing the window ended the program";
    ASSERT_TRUE(clickTrayItem(app.pid(), c.openItem));
    EXPECT_FALSE(waitForWindow("Quorvel").empty()) << "Open did not bring the window back";

    // A second start with --quit asks the same way; asking again keeps one question.
    const auto before = std::chrono::steady_clock::now();
    auto r = qv::testing::runProgram(QV_PROGRAM, {"--quit"}, env(), data_.path());
    EXPECT_EQ(r.status, 0) << r.err;
    dialog = waitForWindow(c.title);
    ASSERT_FALSE(dialog.empty()) << "--quit during a backup did not ask";
    ASSERT_TRUE(clickTrayItem(app.pid(), c.quitItem));
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(countWindows(c.title), 1);
    if (c.stopByAnswer) {
      // The focus starts on "Don't quit"; one step back is "Stop and quit".
      pressKeys(dialog, {"shift+Tab", "Return"});
    } else {
      ASSERT_EQ(::kill(app.pid(), SIGTERM), 0);
    }
    EXPECT_EQ(app.wait(20s), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - before, 20s);
    expectNothingLeftHalfDone();
  }
}

}  // namespace
}  // namespace qv::app
