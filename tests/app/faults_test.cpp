// Faults in the middle of a backup of the whole program (`quorvel --serve`, its own data folder)
// against the real sshd, MariaDB and restic: a dropped connection, a kill -9, a full disk. After
// every fault the same things must hold: the next run completes, `restic check` passes, the
// working copy holds no temporary file under a final name, config.json is whole and still holds
// everything it held, no lock is left in the archive, and no secret shows anywhere.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "app/archive_service.h"
#include "core/file.h"
#include "core/json.h"
#include "peers/mariadb.h"
#include "peers/sample_site.h"
#include "secret/secret.h"
#include "store/store.h"
#include "support/cut_relay.h"
#include "support/remote_site.h"
#include "support/run_program.h"
#include "support/secret_scan.h"
#include "support/serve_process.h"
#include "support/ws_client.h"

namespace qv::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qv::testing::CutRelay;
using qv::testing::ServeProcess;
using qv::testing::WsClient;

constexpr const char* kDbPassword = "Db-fault-pass-5e1f93";

// The program under test: $QV_PROGRAM when set (a copy that no rebuild replaces), else the build's.
std::string program() {
  const char* p = std::getenv("QV_PROGRAM");
  return p != nullptr && *p != '\0' ? p : QV_PROGRAM;
}

// Whether every member of `before` is still in `after` (records by name, lists by position).
bool holdsAll(const json::Json& before, const json::Json& after, const std::string& at, std::string& missing) {
  if (before.is_object()) {
    if (!after.is_object()) return missing = at, false;
    for (auto it = before.begin(); it != before.end(); ++it) {
      if (!after.contains(it.key())) return missing = at + "/" + it.key(), false;
      if (!holdsAll(it.value(), after[it.key()], at + "/" + it.key(), missing)) return false;
    }
  } else if (before.is_array()) {
    if (!after.is_array() || after.size() < before.size()) return missing = at, false;
    for (size_t i = 0; i < before.size(); ++i) {
      if (!holdsAll(before[i], after[i], at + "/" + std::to_string(i), missing)) return false;
    }
  }
  return true;
}

// Files of the working copy: relative path to size and modification time.
std::map<std::string, std::pair<uintmax_t, int64_t>> filesOf(const std::string& dir) {
  std::map<std::string, std::pair<uintmax_t, int64_t>> out;
  std::error_code ec;
  for (auto& e : fs::recursive_directory_iterator(dir, ec)) {
    if (!e.is_regular_file(ec)) continue;
    out[fs::relative(e.path(), dir).string()] = {e.file_size(ec), e.last_write_time(ec).time_since_epoch().count()};
  }
  return out;
}

// A small disk (tmpfs) in place of a folder, holding what the folder held and `spare` bytes more;
// it goes when the object does. Mounting needs root.
class SmallDisk {
 public:
  SmallDisk(std::string dir, uintmax_t spare) : dir_(std::move(dir)) {
    std::error_code ec;
    uintmax_t used = 1 << 20;
    for (auto& e : fs::recursive_directory_iterator(dir_, ec)) {
      used += 4096 + (e.is_regular_file(ec) ? (e.file_size(ec) + 4095) / 4096 * 4096 : 0);
    }
    fs::rename(dir_, dir_ + ".before", ec);
    fs::create_directories(dir_);
    if (::geteuid() != 0 || ::mount("qv-test", dir_.c_str(), "tmpfs", 0, ("size=" + std::to_string(used + spare)).c_str()) != 0) {
      fs::remove(dir_, ec);
      fs::rename(dir_ + ".before", dir_, ec);
      return;
    }
    mounted_ = true;
    qv::testing::runProgram("/bin/cp", {"-a", dir_ + ".before/.", dir_ + "/"}, {}, "/");
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool mounted() const { return mounted_; }
  void grow() { ::mount("qv-test", dir_.c_str(), "tmpfs", MS_REMOUNT, "size=1g"); }

 private:
  std::string dir_;
  bool mounted_ = false;
};

class Faults : public qv::testing::RemoteSiteTest {
 protected:
  static void SetUpTestSuite() {
    // The killed program's children come to this process, not to the machine's first process, so
    // they are reaped here: one that died but stays unreaped keeps its PID, and restic takes a lock
    // of a PID that still exists for a live one.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    RemoteSiteTest::SetUpTestSuite();
    auto m = peers::MariaDB::start();
    ASSERT_TRUE(m) << m.error().text();
    db_ = m->release();
    ASSERT_TRUE(db_->createDatabase("shop", "shop", kDbPassword));
    // About 2.5 MB of dump that gzip cannot shrink much, so a cut lands inside it.
    ASSERT_TRUE(db_->sql("CREATE TABLE t (id INT PRIMARY KEY AUTO_INCREMENT, v VARCHAR(200)) ENGINE=InnoDB;\n"
                         "INSERT INTO t (v) SELECT SHA2(seq, 512) FROM seq_1_to_20000;",
                         "shop"));
  }
  static void TearDownTestSuite() {
    delete db_;
    db_ = nullptr;
    RemoteSiteTest::TearDownTestSuite();
  }

  void SetUp() override {
    RemoteSiteTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_NE(db_, nullptr);
    fs::remove_all(shimDir());
    relay_ = std::make_unique<CutRelay>(CutRelay::Options{.targetPort = sshd_->port()});
    ASSERT_GT(relay_->port(), 0);
    // The program reaches the server only through the relay, whose address is trusted apart.
    sshx::Target through = target();
    through.Port = relay_->port();
    auto first = sshx::Dial(Context::background(), *hk_, through);
    ASSERT_FALSE(first);
    const auto* hke = as<sshx::HostKeyError>(first.error());
    ASSERT_NE(hke, nullptr) << first.error().text();
    ASSERT_TRUE(hk_->Trust(through.addr(), hke->Fingerprint));

    makeSite("DB_HOST=127.0.0.1\nDB_PORT=" + std::to_string(db_->port()) +
                 "\nDB_DATABASE=shop\nDB_USERNAME=shop\nDB_PASSWORD=\"" + kDbPassword + "\"\n",
             300);
    auto st = store::Store::Open(data_.path());
    ASSERT_TRUE(st);
    ASSERT_TRUE((*st)->SetBackupDir(data_ / "backups"));
    store::Server s;
    s.Name = "Faulty";
    s.Host = "127.0.0.1";
    s.Port = relay_->port();
    s.User = peers::Sshd::kUser;
    auto server = (*st)->SaveServer(s);
    ASSERT_TRUE(server);
    store::Project p;
    p.Name = "Shop";
    p.ServerID = server->ID;
    p.Root = siteRoot_;
    p.DB = store::DBConfig{.Mode = store::DBMode::Env, .EnvPath = ".env", .Name = ""};
    auto project = (*st)->SaveProject(p);
    ASSERT_TRUE(project) << project.error().text();
    project_ = *project;

    scan_.addSecret(kDbPassword);
    if (auto key = readFile(data_ / "keys/id_ed25519")) {
      // A line from the middle of the app key's private part.
      std::vector<std::string> lines;
      for (size_t at = 0; at < key->size();) {
        auto nl = key->find('\n', at);
        lines.push_back(key->substr(at, nl - at));
        at = nl == std::string::npos ? key->size() : nl + 1;
      }
      if (lines.size() > 2) scan_.addSecret(lines[2]);
    }
    scan_.startSampling();
  }

  void TearDown() override {
    scan_.stopSampling();
    RemoteSiteTest::TearDown();
  }

  std::string shimDir() const { return sshd_->userHome() + "/shim"; }
  std::string wrapDir() const { return data_ / "wrap"; }

  // A shell script in the test user's PATH that stands in for a server tool.
  void shim(const std::string& name, const std::string& body) {
    fs::create_directories(shimDir());
    ASSERT_TRUE(writeFileAtomic(shimDir() + "/" + name, "#!/bin/sh\n" + body + "\n", 0755));
    ASSERT_TRUE(sshd_->setUserPath(shimDir() + ":/usr/bin:/bin"));
  }
  void noShims() { fs::remove_all(shimDir()); }

  std::map<std::string, std::string> env(const std::string& lang) const {
    std::map<std::string, std::string> e{{"BACKUP_DATA_DIR", data_.path()},
                                         {"BACKUP_SECRETS", "file"},
                                         {"LANGUAGE", lang},
                                         {"PATH", wrapDir() + ":" + std::getenv("PATH")}};
    if (stallSeconds_ > 0) e["QUORVEL_STALL_SECONDS"] = std::to_string(stallSeconds_);
    return e;
  }

  void setLanguage(const std::string& lang) {
    auto st = store::Store::Open(data_.path());
    ASSERT_TRUE(st && (*st)->SetLanguage(lang));
  }

  // What starts the fault: the first progress of `phase` (with work done when `started`), or
  // the first log line that begins with `log`.
  struct Trigger {
    std::string phase{};
    bool started = false;
    std::string log{};
  };

  // Starts a backup on a fresh page and follows its events until "backup:done" (its project
  // record) or until the program is gone (null). When `trigger` comes, `fault` runs once.
  json::Json backup(ServeProcess& serve, const std::optional<Trigger>& trigger = std::nullopt,
                    const std::function<void()>& fault = {}) {
    WsClient page;
    const std::string self = "127.0.0.1:" + std::to_string(serve.port());
    if (page.open(serve.port(), "/bridge", self, "http://" + self) != 101) return nullptr;
    page.sendText(R"({"token":")" + serve.token() + R"("})");
    page.sendText(json::dump(json::Json{
        {"id", 1}, {"service", "ProjectService"}, {"method", "Start"}, {"args", json::Json::array({project_.ID})}}));
    bool fired = !trigger.has_value();
    const auto until = std::chrono::steady_clock::now() + 180s;
    while (std::chrono::steady_clock::now() < until) {
      auto f = page.read(90s);
      if (!f) return nullptr;
      scan_.checkText("an event the page received", f->payload);
      auto j = json::parse(f->payload);
      if (!j) continue;
      if (j->contains("ok") && (*j)["ok"] == false) {
        ADD_FAILURE() << "the start failed: " << f->payload;
        return nullptr;
      }
      const std::string event = j->value("event", "");
      if (!fired) {
        const json::Json& d = (*j)["data"];
        const bool hit = (!trigger->phase.empty() && event == "backup:progress" && d["phase"] == trigger->phase &&
                          (!trigger->started || d["done"].get<int64_t>() > 0)) ||
                         (!trigger->log.empty() && event == "backup:log" &&
                          d["text"].get<std::string>().starts_with(trigger->log));
        if (hit) {
          fired = true;
          fault();
        }
      }
      if (event == "backup:log") logs_.push_back((*j)["data"]["text"].get<std::string>());
      if (event == "backup:done") {
        EXPECT_TRUE(fired) << "the backup ended before the fault";
        return (*j)["data"];
      }
    }
    ADD_FAILURE() << "the backup did not end within 3 minutes";
    return nullptr;
  }

  json::Json config() const {
    auto text = readFile(data_ / "config.json");
    if (!text) return nullptr;
    auto j = json::parse(*text);
    return j ? *j : nullptr;
  }

  std::string archivePath() const { return data_ / "backups/archive"; }

  // restic's own processes on our archive that outlived a program; waits up to `limit` for them
  // to end.
  void waitForOrphans(std::chrono::seconds limit = 60s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      reapOrphans();
      bool any = false;
      std::error_code ec;
      for (auto& e : fs::directory_iterator("/proc", ec)) {
        auto environ = readFile(e.path().string() + "/environ");
        if (environ && environ->find("RESTIC_REPOSITORY=" + archivePath() + std::string(1, '\0')) != std::string::npos) {
          any = true;
        }
      }
      if (!any) return;
      if (std::chrono::steady_clock::now() > until) {
        ADD_FAILURE() << "restic still runs " << limit.count() << " s after the program ended";
        return;
      }
      std::this_thread::sleep_for(100ms);
    }
  }

  // Reaps the children that came to this process when their parent was killed and have ended.
  static void reapOrphans() {
    const std::string self = std::to_string(::getpid());
    std::error_code ec;
    for (auto& e : fs::directory_iterator("/proc", ec)) {
      auto stat = readFile(e.path().string() + "/stat");
      if (!stat) continue;
      // pid (comm) state ppid …: the name may hold spaces and parentheses, so read after the last ')'.
      const size_t close = stat->rfind(')');
      if (close == std::string::npos || close + 4 > stat->size()) continue;
      std::istringstream rest(stat->substr(close + 2));
      char state = 0;
      std::string ppid;
      rest >> state >> ppid;
      if (state != 'Z' || ppid != self) continue;
      const pid_t pid = static_cast<pid_t>(std::stol(e.path().filename().string()));
      ::waitpid(pid, nullptr, WNOHANG);
    }
  }

  // What must hold after any fault once the next run is over.
  void expectWhole(const json::Json& configBefore) {
    const json::Json after = config();
    ASSERT_FALSE(after.is_null()) << "config.json is not valid JSON";
    std::string missing;
    EXPECT_TRUE(holdsAll(configBefore, after, "", missing)) << "config.json lost " << missing;
    EXPECT_FALSE(fs::exists(data_ / "config.json.tmp"));
    std::error_code ec;
    for (auto& e : fs::recursive_directory_iterator(data_ / "work", ec)) {
      const std::string name = e.path().filename().string();
      EXPECT_FALSE(name.starts_with(".~qvtmp-")) << e.path();
      EXPECT_FALSE(name.ends_with(".part")) << e.path();
    }
    if (fs::exists(archivePath() + "/locks")) {
      EXPECT_TRUE(fs::is_empty(archivePath() + "/locks")) << "a lock is left in the archive";
    }
    secret::File secrets(data_.path());
    auto pw = secrets.Get(Archive::passwordKey(archivePath()));
    ASSERT_TRUE(pw) << "the archive password is not stored";
    scan_.addSecret(*pw);
    qv::testing::TempDir cache;
    auto check = qv::testing::runProgram("/usr/bin/restic", {"-r", archivePath(), "--cache-dir", cache.path(), "check"},
                                         {{"RESTIC_PASSWORD", *pw}}, cache.path());
    EXPECT_EQ(check.status, 0) << check.out << check.err;
  }

  // Everything the program wrote where a secret could leak: config.json, the program's and the
  // runs' logs, anything else in the data folder but the secrets' own files, the mirrored site
  // (whose .env holds its password by nature), the encrypted archive and restic's cache.
  void expectNoSecrets() {
    scan_.stopSampling();
    EXPECT_GT(scan_.commandLinesSeen(), 10u);
    scan_.checkTree(data_.path(), {"secrets", "keys", "backups/archive", "cache"});
    for (const auto& hit : scan_.hits()) {
      if (hit.find("/work") != std::string::npos &&
          (hit.find("/files/") != std::string::npos || hit.find("/db/") != std::string::npos)) {
        continue;
      }
      ADD_FAILURE() << hit;
    }
  }

  // One fault: what it does to the server first, when it strikes, and what it is.
  struct Row {
    std::string what;
    std::string lang;
    enum class Kind { Cut, Kill, Refused };
    Kind kind = Kind::Cut;  // the relay drops the connection; kill -9; the run fails by itself
    int64_t cutAfter = 0;   // bytes from the server after the trigger before the drop
    std::chrono::milliseconds killDelay{0};
    std::function<void()> arrange{};
    std::function<void()> restore{};
    Trigger trigger{};
    std::string status = "error";  // how the faulted run ends (all but Kill)
    std::string errorStart{};      // its message starts with it
    int64_t maxMemoryMiB = 0;      // the program's peak memory stays below it; 0: not measured
    std::string logHas{};          // a line of the faulted run's log starts with it
    bool dumpKept = false;   // the fault comes before the new dump is in place
    bool copyKept = true;    // the site files of the working copy stay as they were
  };

  // The working copy's site files and dumps, with size and time.
  std::map<std::string, std::pair<uintmax_t, int64_t>> kept(bool withDump) const {
    auto all = filesOf(data_ / "work");
    std::erase_if(all, [&](const auto& kv) {
      return kv.first.find("/files/") == std::string::npos && !(withDump && kv.first.find("/db/") != std::string::npos);
    });
    return all;
  }

  void runRow(const Row& r) {
    SCOPED_TRACE(r.what);
    setLanguage(r.lang);
    const json::Json before = config();
    ASSERT_FALSE(before.is_null());
    const auto previous = r.copyKept ? kept(r.dumpKept) : decltype(kept(false)){};
    if (r.arrange) r.arrange();
    {
      ServeProcess serve(program(), {}, env(r.lang), data_.path());
      ASSERT_GT(serve.port(), 0) << serve.line();
      const bool triggered = !r.trigger.phase.empty() || !r.trigger.log.empty();
      logs_.clear();
      const json::Json done = backup(serve, triggered ? std::optional(r.trigger) : std::nullopt, [&] {
        if (r.kind == Row::Kind::Refused) return;
        if (r.kind == Row::Kind::Cut) {
          relay_->cutAfter(r.cutAfter);
          return;
        }
        std::this_thread::sleep_for(r.killDelay);
        ::kill(serve.pid(), SIGKILL);
      });
      if (r.kind == Row::Kind::Kill) {
        EXPECT_TRUE(done.is_null()) << "the run ended before the kill: " << json::dump(done);
        EXPECT_EQ(serve.wait(10s), 128 + SIGKILL);
      } else {
        ASSERT_FALSE(done.is_null());
        if (r.kind == Row::Kind::Cut) {
          EXPECT_GT(relay_->cuts(), 0) << "the connection was never cut";
        }
        const json::Json& run = done["lastRun"];
        EXPECT_EQ(run["status"], r.status) << json::dump(run);
        const std::string message = run["message"].get<std::string>();
        EXPECT_TRUE(message.starts_with(r.errorStart)) << message;
        std::printf("%s: %s\n", r.what.c_str(), message.c_str());
        if (!r.logHas.empty()) {
          EXPECT_TRUE(std::ranges::any_of(logs_, [&](const std::string& l) { return l.starts_with(r.logHas); }))
              << "no log line starts with " << r.logHas;
        }
        if (r.maxMemoryMiB > 0) {
          const int64_t peak = peakMemoryMiB(serve.pid());
          EXPECT_GT(peak, 0);
          EXPECT_LT(peak, r.maxMemoryMiB) << "MiB at the most";
          std::printf("%s: the program's peak memory %lld MiB\n", r.what.c_str(), static_cast<long long>(peak));
        }
      }
    }
    const auto after = filesOf(data_ / "work");
    for (const auto& [path, stat] : previous) {
      auto it = after.find(path);
      EXPECT_TRUE(it != after.end() && it->second == stat) << path << " changed or went";
    }
    if (r.restore) r.restore();
    {
      ServeProcess serve(program(), {}, env(r.lang), data_.path());
      ASSERT_GT(serve.port(), 0) << serve.line();
      const json::Json done = backup(serve);
      ASSERT_FALSE(done.is_null()) << "the next run did not end";
      const std::string status = done["lastRun"]["status"];
      EXPECT_TRUE(status == "ok" || status == "warning") << json::dump(done["lastRun"]);
    }
    waitForOrphans();  // anything the program still had running when it was stopped
    expectWhole(before);
  }

  // The peak resident memory of a process, from /proc.
  static int64_t peakMemoryMiB(pid_t pid) {
    auto status = readFile("/proc/" + std::to_string(pid) + "/status");
    if (!status) return -1;
    auto at = status->find("VmHWM:");
    if (at == std::string::npos) return -1;
    return std::strtoll(status->c_str() + at + 6, nullptr, 10) / 1024;
  }

  // One run that must succeed, so the faults meet a working copy, a dump and a snapshot.
  void firstRun() {
    ServeProcess serve(program(), {}, env("en"), data_.path());
    ASSERT_GT(serve.port(), 0) << serve.line();
    const json::Json done = backup(serve);
    ASSERT_FALSE(done.is_null());
    ASSERT_EQ(done["lastRun"]["status"], "ok") << json::dump(done["lastRun"]);
  }

  // A stand-in for a server tool that waits `seconds` before the real one (asked for help, it
  // answers at once).
  void slowTool(const std::string& name, const std::string& real, int seconds) {
    shim(name, "case \"$1\" in --help|--version) ;; *) sleep " + std::to_string(seconds) + " ;; esac\nexec " + real +
                   " \"$@\"");
  }
  // A new file on the server that does not compress.
  void bigFile(const std::string& name, size_t mib) {
    ASSERT_TRUE(writeFileAtomic(siteRoot_ + "/" + name, peers::noise(mib << 20), 0644));
    auto [uid, gid] = owner();
    ASSERT_EQ(::chown((siteRoot_ + "/" + name).c_str(), uid, gid), 0);
  }

  static inline peers::MariaDB* db_ = nullptr;
  int stallSeconds_ = 0;  // the program's stall limit when set
  std::unique_ptr<CutRelay> relay_;
  std::vector<std::string> logs_;  // the log lines of the last run followed
  store::Project project_;
  qv::testing::SecretScan scan_;
};

TEST_F(Faults, DroppedConnectionKeepsThePreviousCopyAndDump) {
  ASSERT_NO_FATAL_FAILURE(firstRun());
  const std::vector<Row> rows = {
      {.what = "during the listing",
       .lang = "en",
       .cutAfter = 2000,
       .arrange = [&] { slowTool("find", "/usr/bin/find", 1); },
       .restore = [&] { noShims(); },
       .trigger = {.phase = "list"},
       .errorStart = "Files: the connection to the server was lost ("},
      {.what = "during the dump",
       .lang = "ru",
       .cutAfter = 100000,
       .arrange = [&] { slowTool("mariadb-dump", "/usr/bin/mariadb-dump", 1); },
       .restore = [&] { noShims(); },
       .trigger = {.log = "Выгружаю базу shop"},
       .errorStart = "База: связь с сервером прервалась (",
       .dumpKept = true},
      {.what = "during the tar stream",
       .lang = "en",
       .cutAfter = 1 << 20,
       .arrange = [&] {
         bigFile("zz-cut.bin", 8);
         slowTool("tar", "/bin/tar", 1);
       },
       .restore = [&] { noShims(); },
       .trigger = {.phase = "files"},
       .errorStart = "Files: the connection to the server was lost ("},
  };
  for (const Row& r : rows) ASSERT_NO_FATAL_FAILURE(runRow(r));
  expectNoSecrets();
}

// kill -9 of the program in each phase of a run, the next start on the same data folder.
TEST_F(Faults, KillInEveryPhase) {
  ASSERT_NO_FATAL_FAILURE(firstRun());
  const auto killAt = [](std::string what, Trigger t) {
    return Row{.what = std::move(what), .lang = "en", .kind = Row::Kind::Kill, .trigger = std::move(t)};
  };
  Row listing = killAt("listing", {.phase = "list"});
  listing.arrange = [&] { slowTool("find", "/usr/bin/find", 3); };
  listing.restore = [&] { noShims(); };
  Row dump = killAt("dump", {.log = "Dumping database shop"});
  dump.arrange = [&] { slowTool("mariadb-dump", "/usr/bin/mariadb-dump", 3); };
  dump.restore = [&] { noShims(); };
  dump.dumpKept = true;
  Row files = killAt("files", {.phase = "files", .started = true});
  files.arrange = [&] {
    bigFile("zz-kill.bin", 16);
    // The server's tar, its output slowed to about 2.5 MB/s.
    shim("tar", "/bin/tar \"$@\" | perl -e '$|=1; while (read(STDIN, $b, 262144)) { print $b; select(undef, undef, undef, 0.1) }'");
  };
  files.restore = [&] { noShims(); };
  Row archive = killAt("archive", {.phase = "archive", .started = true});
  archive.arrange = [&] { bigFile("zz-archive.bin", 48); };
  // Old snapshots go by the retention rules, so the run prunes; restic reads the archive slowly
  // while it does.
  Row prune = killAt("prune", {.log = "Freeing up space in the archive"});
  prune.killDelay = 1s;
  prune.arrange = [&] {
    auto st = store::Store::Open(data_.path());
    ASSERT_TRUE(st && (*st)->SetRetention(store::Retention{.Last = 1, .Daily = 0, .Weekly = 0, .Monthly = 0}));
    ASSERT_TRUE((*st)->SetLastPrune(Time()));
    fs::create_directories(wrapDir());
    ASSERT_TRUE(writeFileAtomic(wrapDir() + "/restic",
                                "#!/bin/sh\nfor a; do [ \"$a\" = prune ] && exec /usr/bin/restic --limit-download 8 \"$@\"; done\n"
                                "exec /usr/bin/restic \"$@\"\n",
                                0755));
  };
  prune.restore = [&] { fs::remove_all(wrapDir()); };
  for (const Row& r : {listing, dump, files, archive, prune}) ASSERT_NO_FATAL_FAILURE(runRow(r));
  expectNoSecrets();
}

// A disk that fills up while the files arrive (a file that cannot be saved is a warning naming it,
// and the run goes on), and one that fills up while the snapshot is saved (the run fails, saying
// that the archive's disk is full).
TEST_F(Faults, FullDisk) {
  ASSERT_NO_FATAL_FAILURE(firstRun());
  {
    SmallDisk disk(data_ / "work", 6 << 20);
    if (!disk.mounted()) GTEST_SKIP() << "needs root to mount a small disk (tmpfs) for the working copy";
    ASSERT_NO_FATAL_FAILURE(runRow({.what = "during the files",
                                    .lang = "ru",
                                    .kind = Row::Kind::Refused,
                                    .arrange = [&] { bigFile("zz-full.bin", 16); },
                                    .restore = [&] { disk.grow(); },
                                    .status = "warning",
                                    .errorStart = "Готово, есть предупреждения",
                                    .logHas = "Не удалось сохранить \"zz-full.bin\": "}));
  }
  SmallDisk disk(data_ / "backups", 8 << 20);
  ASSERT_TRUE(disk.mounted());
  ASSERT_NO_FATAL_FAILURE(runRow({.what = "during the archive",
                                  .lang = "ru",
                                  .kind = Row::Kind::Refused,
                                  .arrange = [&] { bigFile("zz-full-archive.bin", 32); },
                                  .restore = [&] { disk.grow(); },
                                  .errorStart = "Архив: на диске архива закончилось место — "}));
  expectNoSecrets();
}

// Server tools that stop sending and never end: the run ends by itself once nothing came for the
// stall limit (made short here), says so, and keeps the previous copy and dump.
TEST_F(Faults, ServerStopsSending) {
  ASSERT_NO_FATAL_FAILURE(firstRun());
  // A tool that answers for its help and then sends nothing, for ten minutes.
  const auto silent = [&](const std::string& name, const std::string& real) {
    stallSeconds_ = 3;
    shim(name, "case \"$1\" in --help|--version) exec " + real + " \"$@\" ;; esac\nexec sleep 607");
  };
  const auto restore = [&] {
    stallSeconds_ = 0;
    noShims();
    // The silent tools were stopped with their command, or are now.
    peers::runCommand({"pkill", "-u", peers::Sshd::kUser, "-f", "sleep 607"});
  };
  const std::vector<Row> rows = {
      {.what = "a dump that stops sending",
       .lang = "ru",
       .kind = Row::Kind::Refused,
       .arrange = [&] { silent("mariadb-dump", "/usr/bin/mariadb-dump"); },
       .restore = restore,
       .errorStart = "База: сервер перестал присылать данные: за 3 с не пришло ничего",
       .dumpKept = true},
      {.what = "a listing that stops sending",
       .lang = "en",
       .kind = Row::Kind::Refused,
       .arrange = [&] { silent("find", "/usr/bin/find"); },
       .restore = restore,
       .errorStart = "Files: the server stopped sending: nothing came for 3 s"},
  };
  for (const Row& r : rows) ASSERT_NO_FATAL_FAILURE(runRow(r));
  expectNoSecrets();
}

// Servers that answer with more than anyone should read. Names that climb out of the copy, links
// leading out of it, tar entries that were not asked for and dumps without their end are met in
// the backup module's own tests against the same sshd.
TEST_F(Faults, HostileServer) {
  ASSERT_NO_FATAL_FAILURE(firstRun());
  const std::vector<Row> rows = {
      {.what = "a name that never ends",
       .lang = "en",
       .kind = Row::Kind::Refused,
       .arrange = [&] { shim("find", "yes xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx | tr -d '\\n'"); },
       .restore = [&] { noShims(); },
       .errorStart = "Files: the server listed a name longer than 1048576 bytes",
       .maxMemoryMiB = 300},
      {.what = "a million names",
       .lang = "ru",
       .kind = Row::Kind::Refused,
       .arrange =
           [&] {
             shim("find", "exec perl -e 'for my $i (1..1000000) { print \"f\\0\" . \"5\\0\" . \"1700000000\\0\" . \"644\\0\\0\" . \"m/$i.txt\\0\" }'");
             shim("tar", "cat >/dev/null; exec /bin/tar -czf - -T /dev/null");
           },
       .restore = [&] { noShims(); },
       .status = "warning",
       .errorStart = "Готово, есть предупреждения",
       .maxMemoryMiB = 1024,
       .copyKept = false},
  };
  for (const Row& r : rows) ASSERT_NO_FATAL_FAILURE(runRow(r));
  expectNoSecrets();
}

// What a site owner can do with mkdir, a link and a named pipe: folders nested a thousand deep
// (the paths of a find that lists them all grow to 100 MB), and a .env that never ends or never
// answers. Each run ends by itself and says why.
TEST_F(Faults, HostileSite) {
  ASSERT_NO_FATAL_FAILURE(firstRun());
  const std::string chain = siteRoot_ + "/deep";
  const std::string wholeList = "exec /usr/bin/find . -mindepth 1 -printf '%y\\0%s\\0%T@\\0%m\\0%l\\0%P\\0'";
  auto useEnv = [&](const std::string& envPath) {
    auto st = store::Store::Open(data_.path());
    ASSERT_TRUE(st);
    auto p = (*st)->Project(project_.ID);
    ASSERT_TRUE(p);
    p->DB.EnvPath = envPath;
    ASSERT_TRUE((*st)->SaveProject(*p));
  };
  const std::vector<Row> rows = {
      {.what = "folders a thousand deep",
       .lang = "en",
       .kind = Row::Kind::Refused,
       .arrange = [&] { makeDeepChain("deep", 1000, 200); },
       .restore = [&] { removeTree(chain); },
       .status = "warning",
       .errorStart = "Done with warnings: 1",
       .maxMemoryMiB = 200,
       .logHas = "Paths too long for this computer (over 4096 bytes with the copy's folder), skipped: "},
      {.what = "folders a thousand deep, every path listed",
       .lang = "ru",
       .kind = Row::Kind::Refused,
       .arrange =
           [&] {
             makeDeepChain("deep", 1000, 200);
             shim("find", wholeList);
           },
       .restore =
           [&] {
             noShims();
             removeTree(chain);
           },
       .status = "warning",
       .errorStart = "Готово, есть предупреждения: 1",
       .maxMemoryMiB = 200,
       .logHas = "Пути слишком длинные для этого компьютера"},
      {.what = "a .env that is a link to /dev/zero",
       .lang = "en",
       .kind = Row::Kind::Refused,
       .arrange =
           [&] {
             fs::create_symlink("/dev/zero", siteRoot_ + "/zero.env");
             useEnv("zero.env");
           },
       .restore = [&] { useEnv(".env"); },
       .errorStart = "Database: could not read " + siteRoot_ + "/zero.env: it is not a regular file",
       .maxMemoryMiB = 200,
       .dumpKept = true},
      {.what = "a .env that is a named pipe",
       .lang = "ru",
       .kind = Row::Kind::Refused,
       .arrange =
           [&] {
             ASSERT_EQ(::mkfifo((siteRoot_ + "/pipe.env").c_str(), 0644), 0);
             useEnv("pipe.env");
           },
       .restore = [&] { useEnv(".env"); },
       .errorStart = "База: не удалось прочитать " + siteRoot_ + "/pipe.env: это не обычный файл",
       .dumpKept = true},
  };
  for (const Row& r : rows) ASSERT_NO_FATAL_FAILURE(runRow(r));
  expectNoSecrets();
}

}  // namespace
}  // namespace qv::app
