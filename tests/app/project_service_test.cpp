// Project runs against the real sshd: start, follow through events, refuse, cancel, fail, migrate.
#include "app/project_service.h"

#include "app/archive_service.h"
#include "secret/secret.h"

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>

#include <gtest/gtest.h>

#include "core/file.h"
#include "i18n/catalog.h"
#include "peers/sample_site.h"
#include "support/remote_site.h"
#include "support/tree.h"

namespace qv::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class Events {
 public:
  void operator()(const std::string& name, const json::Json& payload) {
    std::lock_guard lk(mu_);
    all_.emplace_back(name, payload);
    cv_.notify_all();
  }
  // Waits for the next "backup:done" after `count` earlier ones.
  json::Json waitDone(size_t count, std::chrono::seconds limit = 60s) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, limit, [&] { return dones() > count; });
    size_t seen = 0;
    for (const auto& [n, p] : all_) {
      if (n == "backup:done" && seen++ == count) return p;
    }
    return nullptr;
  }
  // Waits for an event that `match` accepts; its payload, or null.
  json::Json waitFor(const std::function<bool(const std::string&, const json::Json&)>& match,
                     std::chrono::seconds limit = 60s) {
    std::unique_lock lk(mu_);
    json::Json found;
    cv_.wait_for(lk, limit, [&] {
      for (const auto& [n, p] : all_) {
        if (match(n, p)) {
          found = p;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  std::vector<std::pair<std::string, json::Json>> all() {
    std::lock_guard lk(mu_);
    return all_;
  }

 private:
  size_t dones() const {
    size_t n = 0;
    for (const auto& [name, p] : all_) n += name == "backup:done";
    return n;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, json::Json>> all_;
};

class ProjectServiceTest : public qv::testing::RemoteSiteTest {
 protected:
  void SetUp() override {
    RemoteSiteTest::SetUp();
    if (HasFatalFailure()) return;
    i18n::setLang("en");
    st_ = *store::Store::Open(data_.path());
    ASSERT_TRUE(st_->SetBackupDir(data_ / "backups"));
    servers_ = std::make_shared<ServerService>(st_, hk_, key_);
    svc_ = std::make_unique<ProjectService>(st_, servers_, nullptr,
                                            [this](const std::string& n, const json::Json& p) { events_(n, p); });
    svc_->setOnDone([this](const store::Project&, bool scheduled) {
      std::lock_guard lk(doneMu_);
      doneCalls_.push_back(scheduled);
    });
    store::Server s;
    s.Host = sshd_->host();
    s.Port = sshd_->port();
    s.User = peers::Sshd::kUser;
    server_ = *st_->SaveServer(s);
    store::Project p;
    p.Name = "Shop";
    p.ServerID = server_.ID;
    p.Root = siteRoot_;
    project_ = *st_->SaveProject(p);
  }
  void TearDown() override {
    svc_.reset();
    i18n::setLang("ru");
    RemoteSiteTest::TearDown();
  }
  std::string work() const { return data_ / ("work/" + project_.Folder); }

  std::shared_ptr<store::Store> st_;
  std::shared_ptr<ServerService> servers_;
  Events events_;
  std::unique_ptr<ProjectService> svc_;
  store::Server server_;
  store::Project project_;
  std::mutex doneMu_;
  std::vector<bool> doneCalls_;
};

TEST_F(ProjectServiceTest, OneStartBacksUpAndTheEventsTellItInOrder) {
  makeSite("DB_NAME=x\n", 20);
  ASSERT_TRUE(svc_->Start(project_.ID));
  EXPECT_EQ(svc_->Start(project_.ID).error().text(), "a backup of this project is already running");
  EXPECT_FALSE(svc_->pause());
  const json::Json done = events_.waitDone(0);
  ASSERT_TRUE(done.is_object());
  EXPECT_EQ(done["id"], project_.ID);
  EXPECT_EQ(done["lastRun"]["status"], "ok") << done.dump();
  EXPECT_EQ(done["lastRun"]["files"], 22);

  // Log lines and progress came first, in order, and "done" last.
  auto all = events_.all();
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.front().first, "backup:log");
  EXPECT_EQ(all.front().second["text"], "Backing up \"Shop\"");
  EXPECT_EQ(all.back().first, "backup:done");
  std::vector<std::string> phases;
  for (const auto& [name, p] : all) {
    if (name == "backup:progress" && (phases.empty() || phases.back() != p["phase"])) phases.push_back(p["phase"]);
  }
  EXPECT_EQ(phases.front(), "connect");
  EXPECT_EQ(phases.back(), "done");

  const RunState state = svc_->State(project_.ID);
  EXPECT_FALSE(state.Running);
  EXPECT_EQ(state.Lines.front().Text, "Backing up \"Shop\"");
  EXPECT_EQ(state.Lines.back().Level, backup::LogLevel::OK);
  // This disk keeps every name of the server: nothing is renamed, and no line says so.
  for (const auto& l : state.Lines) EXPECT_EQ(l.Text.find("is stored in the copy as"), std::string::npos) << l.Text;
  EXPECT_EQ(st_->Project(project_.ID)->LastRun->Status, store::RunStatus::OK);
  // The automation hears of the run right after the event.
  for (int i = 0; i < 100; ++i) {
    {
      std::lock_guard lk(doneMu_);
      if (!doneCalls_.empty()) break;
    }
    std::this_thread::sleep_for(20ms);
  }
  {
    std::lock_guard lk(doneMu_);
    EXPECT_EQ(doneCalls_, std::vector<bool>{false});
  }
  // The run log file has every line in its own format.
  std::string log;
  for (auto& e : fs::directory_iterator(work() + "/logs")) log = *readFile(e.path());
  EXPECT_NE(log.find(" [info] Backing up \"Shop\"\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" [ok] Done in "), std::string::npos) << log;

  EXPECT_TRUE(svc_->pause());
  EXPECT_EQ(svc_->Start(project_.ID).error().text(),
            "the app is installing an update and will restart now — the backup will start after the restart");
  svc_->resume();
  EXPECT_TRUE(svc_->State("nope").Lines.empty());
}

TEST_F(ProjectServiceTest, OneStartMakesAnEncryptedSnapshot) {
  makeSite("DB_NAME=x\n", 12);
  auto secrets = std::make_shared<secret::File>(data_.path());
  auto archive = std::make_shared<Archive>(st_, secrets, data_.path());
  auto svc = std::make_unique<ProjectService>(
      st_, servers_, [archive](const std::string& id) { return archive->For(id); },
      [this](const std::string& n, const json::Json& p) { events_(n, p); });
  svc_.swap(svc);
  ASSERT_TRUE(svc_->Start(project_.ID));
  const json::Json done = events_.waitDone(0, 120s);
  ASSERT_EQ(done["lastRun"]["status"], "ok") << done.dump();
  const std::string snapshot = done["lastRun"]["snapshotId"];
  EXPECT_FALSE(snapshot.empty());
  auto repo = archive->repo();
  ASSERT_TRUE(repo) << repo.error().text();
  auto snapshots = repo->Snapshots(Context::background(), "qv:" + project_.ID);
  ASSERT_TRUE(snapshots) << snapshots.error().text();
  ASSERT_EQ(snapshots->size(), 1u);
  EXPECT_TRUE(fs::exists(data_ / "backups/README.txt"));
  EXPECT_FALSE(secrets->Get(Archive::passwordKey(data_ / "backups/archive"))->empty());

  // Restored from the snapshot, the files are the site's, name for name and byte for byte: case
  // twins, a device name, a tab, a line feed, pattern characters, a name that is not UTF-8.
  const std::string restored = data_ / "restored";
  auto back = repo->Restore(Context::background(), snapshot, "/files", true, {}, restored);
  ASSERT_TRUE(back) << back.error().text();
  const qv::testing::Tree site = qv::testing::treeOf(siteRoot_);
  const qv::testing::Tree got = qv::testing::treeOf(restored);
  EXPECT_EQ(got, site) << qv::testing::treeDiff(got, site);
  for (const char* name : {"index.php", "Index.php", "aux.txt", "tab\there.txt", "line\nfeed.txt", "a*.php",
                           "odd/caf\xe9.txt"}) {
    EXPECT_TRUE(got.files.contains(name)) << name;
  }
}

TEST_F(ProjectServiceTest, CancelInTheTransferThenTheNextRunSucceeds) {
  makeSite("DB_NAME=x\n", 12);
  const std::string big = peers::noise(64 * 1024 * 1024);
  ASSERT_TRUE(writeFileAtomic(siteRoot_ + "/zz-big.bin", big, 0644));
  std::atomic<bool> cancelled = false;
  std::chrono::steady_clock::time_point cancelledAt;
  auto svc = std::make_unique<ProjectService>(st_, servers_, nullptr, [&](const std::string& n, const json::Json& p) {
    events_(n, p);
    if (n == "backup:progress" && p["phase"] == "files" && p["done"].get<int64_t>() > 0 && !cancelled.exchange(true)) {
      cancelledAt = std::chrono::steady_clock::now();
      svc_->Cancel(project_.ID);
    }
  });
  svc_.swap(svc);
  ASSERT_TRUE(svc_->Start(project_.ID));
  const json::Json done = events_.waitDone(0);
  EXPECT_LT(std::chrono::steady_clock::now() - cancelledAt, 5s);
  EXPECT_EQ(done["lastRun"]["status"], "canceled");
  EXPECT_EQ(done["lastRun"]["message"], "Backup canceled");
  if (fs::exists(work() + "/files/zz-big.bin")) {
    EXPECT_EQ(fs::file_size(work() + "/files/zz-big.bin"), big.size());
  }
  cancelled = true;
  ASSERT_TRUE(svc_->Start(project_.ID));
  const json::Json next = events_.waitDone(1);
  EXPECT_EQ(next["lastRun"]["status"], "ok");
  EXPECT_EQ(*readFile(work() + "/files/zz-big.bin"), big);
}

// Every event of a run carries the run's number, and the next run, however started, has a higher
// one: a page tells by it where a new run's log begins. "backup:done" keeps the project's fields.
TEST_F(ProjectServiceTest, EveryEventCarriesItsRunsNumber) {
  makeSite("DB_NAME=x\n", 3);
  ASSERT_TRUE(svc_->Start(project_.ID));
  ASSERT_TRUE(events_.waitDone(0).is_object());
  svc_->StartAll();
  ASSERT_TRUE(events_.waitDone(1).is_object());

  std::vector<std::set<int64_t>> ids(2);  // per run: the numbers its events carried
  size_t run = 0;
  for (const auto& [name, payload] : events_.all()) {
    ASSERT_TRUE(payload.contains("runId")) << name << " " << payload.dump();
    ids.at(run).insert(payload["runId"].get<int64_t>());
    if (name == "backup:done") {
      EXPECT_EQ(payload["id"], project_.ID);
      EXPECT_EQ(payload["name"], "Shop");
      EXPECT_EQ(payload["lastRun"]["status"], "ok") << payload.dump();
      ++run;
    } else {
      EXPECT_EQ(payload["projectId"], project_.ID);
    }
  }
  ASSERT_EQ(ids[0].size(), 1u);
  ASSERT_EQ(ids[1].size(), 1u);
  const int64_t first = *ids[0].begin(), second = *ids[1].begin();
  EXPECT_GT(first, 0);
  EXPECT_GT(second, first);

  // The state a page loads later names the last run the same way.
  const RunState state = svc_->State(project_.ID);
  EXPECT_EQ(state.Progress.RunID, second);
  for (const auto& l : state.Lines) EXPECT_EQ(l.RunID, second) << l.Text;
  EXPECT_EQ(json::encode(state)["lines"][0]["runId"], second);
}

// "Back up all" works off one queue: the projects of one server run one after another, and a
// second request while it goes adds nothing that is already waiting or running.
TEST_F(ProjectServiceTest, BackUpAllRunsProjectsInTurnAndASecondRequestAddsNothing) {
  makeSite("DB_NAME=x\n", 12);
  store::Project p;
  p.Name = "Blog";
  p.ServerID = server_.ID;
  p.Root = siteRoot_;
  const store::Project blog = *st_->SaveProject(p);
  svc_->StartAll();
  svc_->StartAll();
  const json::Json first = events_.waitDone(0);
  const json::Json next = events_.waitDone(1);
  ASSERT_TRUE(first.is_object());
  ASSERT_TRUE(next.is_object());
  EXPECT_EQ(first["lastRun"]["status"], "ok");
  EXPECT_EQ(next["lastRun"]["status"], "ok");
  EXPECT_EQ((std::set<std::string>{first["id"], next["id"]}), (std::set<std::string>{project_.ID, blog.ID}));
  bool firstDone = false;
  for (const auto& [name, payload] : events_.all()) {
    if (name == "backup:done" && payload["id"] == first["id"]) firstDone = true;
    if (name == "backup:log" && payload["projectId"] == next["id"]) {
      EXPECT_TRUE(firstDone) << "the second run started before the first ended";
      break;
    }
  }
  EXPECT_TRUE(events_.waitDone(2, 3s).is_null()) << "a project ran twice";
}

// "Back up all" keeps the run limits: with two at once and one per server, the second server's
// project runs beside the first server's, whose two projects run in turn. A manual start is never
// held back by the limits.
TEST_F(ProjectServiceTest, BackUpAllRunsSideBySideWithinTheLimits) {
  makeSite("DB_NAME=x\n", 40);
  ASSERT_TRUE(st_->SetRunLimits(2, 1));
  store::Server other = server_;  // another record for the same sshd: another server to the limits
  other.ID.clear();
  other.Name = "other";
  auto second = st_->SaveServer(other);
  ASSERT_TRUE(second) << second.error().text();
  store::Project p;
  p.Root = siteRoot_;
  p.Name = "Blog";
  p.ServerID = server_.ID;
  const store::Project blog = *st_->SaveProject(p);
  p.Name = "Shop two";
  p.ServerID = second->ID;
  const store::Project elsewhere = *st_->SaveProject(p);

  svc_->StartAll();
  for (size_t i = 0; i < 3; ++i) ASSERT_TRUE(events_.waitDone(i).is_object()) << i;
  ASSERT_TRUE(svc_->waitIdle(Context::background().withTimeout(30s), project_.ID));
  auto runOf = [&](const std::string& id) { return *st_->Project(id)->LastRun; };
  const store::RunInfo a = runOf(project_.ID), b = runOf(blog.ID), c = runOf(elsewhere.ID);
  for (const auto& r : {a, b, c}) EXPECT_EQ(r.Status, store::RunStatus::OK) << r.Message;
  // The first server's two never overlap; the other server's overlaps the first of them.
  const auto& [first, later] = a.Started < b.Started ? std::pair{a, b} : std::pair{b, a};
  EXPECT_LE(first.Finished, later.Started);
  EXPECT_LT(c.Started, first.Finished);
  EXPECT_LT(first.Started, c.Finished);
  EXPECT_TRUE(svc_->Queued().empty());

  ASSERT_TRUE(st_->SetRunLimits(1, 1));
  ASSERT_TRUE(svc_->Start(project_.ID));
  ASSERT_TRUE(svc_->Start(blog.ID)) << "a manual start waited for the limits";
  for (const auto& id : {project_.ID, blog.ID}) {
    EXPECT_TRUE(svc_->waitIdle(Context::background().withTimeout(60s), id));
  }
}

// CancelAll empties the queue, cancels the run and returns once its outcome is stored; waits on
// a run end with their own context.
TEST_F(ProjectServiceTest, CancelAllEmptiesTheQueueAndWaitsForTheRun) {
  makeSite("DB_NAME=x\n", 12);
  ASSERT_TRUE(writeFileAtomic(siteRoot_ + "/zz-big.bin", peers::noise(24 * 1024 * 1024), 0644));
  store::Project p;
  p.Name = "Blog";
  p.ServerID = server_.ID;
  p.Root = siteRoot_;
  ASSERT_TRUE(st_->SaveProject(p));
  // Slowed, or an uncompressed stream on loopback may end within one progress report.
  ASSERT_TRUE(sshd_->throttleTar());
  svc_->StartAll();
  const json::Json files = events_.waitFor([](const std::string& n, const json::Json& e) {
    return n == "backup:progress" && e["phase"] == "files" && e["done"].get<int64_t>() > 0;
  });
  ASSERT_TRUE(files.is_object());
  const std::string id = files["projectId"];
  auto waited = svc_->waitIdle(Context::background().withTimeout(100ms), id);
  ASSERT_FALSE(waited);
  EXPECT_TRUE(is(waited.error(), ErrDeadlineExceeded));

  const auto before = std::chrono::steady_clock::now();
  ASSERT_TRUE(svc_->CancelAll(Context::background().withTimeout(15s)));
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
  EXPECT_TRUE(svc_->Running().empty());
  EXPECT_EQ(st_->Project(id)->LastRun->Status, store::RunStatus::Canceled);
  EXPECT_TRUE(svc_->waitIdle(Context::background(), id));
  EXPECT_TRUE(events_.waitDone(1, 2s).is_null()) << "the queue went on after CancelAll";
}

TEST_F(ProjectServiceTest, LiveStateKeepsTheLast3000LinesAndTheFileKeepsAll) {
  // A listing with 3,100 names that point out of the site: one warning line each.
  auto [uid, gid] = owner();
  fs::create_directories(siteRoot_);
  ASSERT_TRUE(writeFileAtomic(siteRoot_ + "/index.php", "x", 0644));
  (void)!::chown((siteRoot_ + "/index.php").c_str(), uid, gid);
  (void)!::chown(siteRoot_.c_str(), uid, gid);
  const std::string shimDir = sshd_->userHome() + "/shim";
  fs::create_directories(shimDir);
  ASSERT_TRUE(writeFileAtomic(shimDir + "/find",
                              "#!/bin/sh\ni=0\nwhile [ $i -lt 3100 ]; do printf 'f\\0001\\0001700000000\\000644\\000\\000../out%d\\0' $i; "
                              "i=$((i+1)); done\nexec /usr/bin/find \"$@\"\n",
                              0755));
  ASSERT_TRUE(sshd_->setUserPath(shimDir + ":/usr/bin:/bin"));
  ASSERT_TRUE(svc_->Start(project_.ID));
  ASSERT_EQ(events_.waitDone(0)["lastRun"]["status"], "warning");
  fs::remove(sshd_->userHome() + "/.ssh/environment");  // the next login gets the usual PATH
  const RunState state = svc_->State(project_.ID);
  ASSERT_EQ(state.Lines.size(), kMaxRunLines);
  EXPECT_NE(state.Lines.front().Text, "Backing up \"Shop\"");  // the oldest went
  EXPECT_EQ(state.Lines.back().Level, backup::LogLevel::Warn);
  std::string log;
  for (auto& e : fs::directory_iterator(work() + "/logs")) log = *readFile(e.path());
  EXPECT_GT(static_cast<size_t>(std::count(log.begin(), log.end(), '\n')), kMaxRunLines + 100);
  EXPECT_EQ(log.substr(9, 25), "[info] Backing up \"Shop\"\n");
}

TEST_F(ProjectServiceTest, ConnectionFailureIsAnErrorWithoutDoneProgress) {
  store::Server s = server_;
  s.Port = 1;
  ASSERT_TRUE(st_->SaveServer(s));
  ASSERT_TRUE(svc_->Start(project_.ID));
  const json::Json done = events_.waitDone(0);
  EXPECT_EQ(done["lastRun"]["status"], "error");
  EXPECT_EQ(done["lastRun"]["message"], "connection refused: SSH is not running on this port");
  for (const auto& [name, p] : events_.all()) {
    if (name == "backup:progress") {
      EXPECT_NE(p["phase"], "done");
    }
  }
  EXPECT_EQ(svc_->State(project_.ID).Lines.back().Level, backup::LogLevel::Error);
}

// A run whose outcome cannot be saved still reports it, says so in the diagnostic log, and the
// outcome does not reach the file with a later save either.
TEST_F(ProjectServiceTest, AnOutcomeThatCannotBeStoredIsLogged) {
  store::Server s = server_;
  s.Port = 1;
  ASSERT_TRUE(st_->SaveServer(s));
  fs::create_directories(data_ / "config.json.tmp/x");  // no new file can be written
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(svc_->Start(project_.ID));
  const json::Json done = events_.waitDone(0);
  ASSERT_TRUE(svc_->waitIdle(Context::background().withTimeout(10s), project_.ID));
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(done["lastRun"]["status"], "error");
  EXPECT_NE(log.find("the outcome of the backup of project " + project_.ID + " (error) could not be stored"),
            std::string::npos)
      << log;
  fs::remove_all(data_ / "config.json.tmp");
  ASSERT_TRUE(st_->SetLanguage("en"));
  EXPECT_FALSE((*store::Store::Open(data_.path()))->Project(project_.ID)->LastRun.has_value());
}

TEST_F(ProjectServiceTest, WorkingCopyOfAnEarlierReleaseMovesIn) {
  makeSite("DB_NAME=x\n", 12);
  // A first run fills a working copy; put it where earlier releases kept it.
  ASSERT_TRUE(svc_->Start(project_.ID));
  ASSERT_EQ(events_.waitDone(0)["lastRun"]["status"], "ok");
  const std::string legacy = data_ / ("elsewhere/" + project_.Folder);
  fs::create_directories(data_ / "elsewhere");
  fs::rename(work(), legacy);
  auto info = svc_->SetStorage(data_ / "elsewhere");
  ASSERT_TRUE(info);
  EXPECT_FALSE(info->IsDefault);
  ASSERT_TRUE(svc_->Start(project_.ID));
  const json::Json done = events_.waitDone(1);
  EXPECT_EQ(done["lastRun"]["status"], "ok");
  EXPECT_EQ(done["lastRun"]["changed"], 0);  // nothing downloaded again
  EXPECT_FALSE(fs::exists(legacy));
  EXPECT_TRUE(fs::exists(work() + "/files/index.php"));
  EXPECT_TRUE(fs::exists(work() + "/files/Index.php"));
  bool logged = false;
  for (const auto& l : svc_->State(project_.ID).Lines) logged = logged || l.Text.starts_with("The working copy was moved to");
  EXPECT_TRUE(logged);
  // Discovery goes through the same login as a backup.
  auto sites = svc_->Discover(Context::background(), server_.ID);
  ASSERT_TRUE(sites) << sites.error().text();
  EXPECT_EQ(svc_->Discover(Context::background(), "nope").error().text(), "server not found");
  // A folder named like the archive is never taken for a working copy.
  EXPECT_FALSE(migrateWorkCopy(data_ / "elsewhere/archive", data_ / "work/x"));
}

}  // namespace
}  // namespace qv::app
