// The automation as the program wires it (every service built once, runs reported to the loop),
// against the real sshd and MariaDB, real restic and a stand-in Bot API on loopback; the loop's
// clock is moved by hand. A scheduled slot backs the site up and reports it, escaped; the archive
// is checked when idle, and a damaged archive is reported once. The bot token reaches no child
// process's command line and no file but the secret store's.
#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "app/services.h"
#include "core/file.h"
#include "i18n/catalog.h"
#include "peers/bot_api.h"
#include "peers/mariadb.h"
#include "peers/sample_site.h"
#include "secret/secret.h"
#include "support/remote_site.h"
#include "sshx/dial.h"

namespace qv::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kToken = "123456789:AAEhBOweik9ai2o4Zkyyvq4yJk8sTk0aB_x";

// Every process's command line (NUL-separated arguments) that holds `needle`.
std::vector<std::string> commandLinesWith(const std::string& needle) {
  std::vector<std::string> found;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    std::ifstream in(e.path() / "cmdline", std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    if (all.str().find(needle) != std::string::npos) found.push_back(e.path().filename().string());
  }
  return found;
}

class AutomationIntegration : public qv::testing::RemoteSiteTest {
 protected:
  static void SetUpTestSuite() {
    RemoteSiteTest::SetUpTestSuite();
    auto m = peers::MariaDB::start();
    ASSERT_TRUE(m) << m.error().text();
    db_ = m->release();
    ASSERT_TRUE(db_->createDatabase("shop", "shop", "s3cret pass"));
    ASSERT_TRUE(db_->sql("CREATE TABLE t (id INT PRIMARY KEY, name VARCHAR(50));\n"
                         "INSERT INTO t VALUES (1, 'Чайник');",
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
    i18n::setLang("en");
    makeSite("DB_HOST=127.0.0.1\nDB_PORT=" + std::to_string(db_->port()) +
                 "\nDB_DATABASE=shop\nDB_USERNAME=shop\nDB_PASSWORD=\"s3cret pass\"\n",
             12);
    st_ = *store::Store::Open(data_.path());
    ASSERT_TRUE(st_->SetBackupDir(data_ / "backups"));
    secrets_ = std::make_shared<secret::File>(data_.path());
    ASSERT_TRUE(secrets_->Set("telegram:bot", kToken));
    ASSERT_TRUE(st_->SetTelegram({.BotName = "qv_bot", .ChatID = 42, .ChatTitle = "Me", .NotifyOK = true,
                                  .NotifyWarn = false}));
    store::Server s;
    s.Host = sshd_->host();
    s.Port = sshd_->port();
    s.User = peers::Sshd::kUser;
    const auto server = st_->SaveServer(s);
    ASSERT_TRUE(server);
    store::Project p;
    p.Name = "Shop <b> & Co";
    p.ServerID = server->ID;
    p.Root = siteRoot_;
    p.DB = store::DBConfig{.Mode = store::DBMode::Env, .EnvPath = ".env", .Name = ""};
    p.Schedule = schedule::Spec{.Mode = schedule::ScheduleMode::Daily, .Time = "03:00", .Weekdays = std::nullopt, .Hours = 0};
    auto saved = st_->SaveProject(p);
    ASSERT_TRUE(saved);
    project_ = *saved;
    now_ = Time::now();

    AutomationOptions opts;
    opts.now = [this] {
      std::lock_guard lock(mu_);
      return now_;
    };
    opts.firstTick = 24h;  // the test ticks by hand
    opts.tgBaseURL = bot_.url();
    opts.log = [this](std::string_view line) {
      std::lock_guard lock(mu_);
      log_ += std::string(line) + "\n";
    };
    services_ = std::make_unique<Services>(root_, ServiceParts{.dataDir = data_.path(),
                                                               .key = key_,
                                                               .hostKeys = hk_,
                                                               .st = st_,
                                                               .secrets = secrets_,
                                                               .emit = [](const std::string&, const json::Json&) {},
                                                               .openFolder = {},
                                                               .automation = opts});
  }
  void TearDown() override {
    services_.reset();
    i18n::setLang("ru");
    RemoteSiteTest::TearDown();
  }

  void setNow(const Time& t) {
    std::lock_guard lock(mu_);
    now_ = t;
  }
  store::Project project() { return *st_->Project(project_.ID); }
  // Waits until the project's last run began after `since` and has ended.
  bool runEnded(const Time& since, std::chrono::seconds limit = 120s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      const auto p = project();
      if (p.LastRun && p.LastRun->Started > since && services_->projects->Running().empty()) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  std::vector<std::string> messages() {
    std::vector<std::string> out;
    for (const auto& r : bot_.requests()) {
      if (r.Path.ends_with("/sendMessage")) out.push_back(json::parse(r.Body)->at("text").get<std::string>());
    }
    return out;
  }
  void idle() { ASSERT_TRUE(services_->loop->waitIdle(Context::background().withTimeout(120s))); }

  static inline peers::MariaDB* db_ = nullptr;
  Context root_ = Context::background().withCancel();
  peers::FakeBotAPI bot_;
  std::shared_ptr<store::Store> st_;
  std::shared_ptr<secret::Store> secrets_;
  store::Project project_;
  std::mutex mu_;
  Time now_;
  std::string log_;
  std::unique_ptr<Services> services_;
};

TEST_F(AutomationIntegration, ASlotBacksUpReportsAndTheIdleArchiveIsChecked) {
  for (int i = 0; i < 4; ++i) bot_.reply(peers::BotReply::json(R"({"ok":true,"result":{"message_id":1}})"));

  // Before the slot nothing starts; at it, a scheduled backup runs and is reported.
  const Time created = project().Created;
  Time slot = created.atClock(3, 0);
  if (slot <= created) slot = slot.addDays(1);
  setNow(slot - 1min);
  services_->loop->tick(slot - 1min);
  EXPECT_TRUE(services_->projects->Running().empty());

  std::atomic<bool> watching{true};
  std::vector<std::string> leaked;
  std::thread watcher([&] {
    while (watching) {
      for (auto& pid : commandLinesWith(kToken)) leaked.push_back(pid);
      std::this_thread::sleep_for(20ms);
    }
  });
  setNow(slot + 1min);
  services_->loop->tick(slot + 1min);
  const bool ended = runEnded(created);
  watching = false;
  watcher.join();
  ASSERT_TRUE(ended) << "the scheduled backup did not run";
  const auto p = project();
  ASSERT_EQ(p.LastRun->Status, store::RunStatus::OK) << p.LastRun->Message;
  EXPECT_FALSE(p.LastRun->SnapshotID.empty());
  EXPECT_GT(p.LastRun->DBSize, 0);
  idle();
  auto sent = messages();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].starts_with("<b>Quorvel</b> · ")) << sent[0];
  EXPECT_NE(sent[0].find("Shop &lt;b&gt; &amp; Co"), std::string::npos) << sent[0];
  EXPECT_NE(sent[0].find(i18n::T("notify.scheduled")), std::string::npos) << sent[0];
  EXPECT_TRUE(leaked.empty()) << "the token was on a command line";

  // The run is stamped by the real clock, before the slot: switched off, the project is not due
  // again. Idle and never checked, the next tick checks the archive for real; a sound one says
  // nothing.
  auto off = project();
  off.Schedule = schedule::Spec{.Mode = schedule::ScheduleMode::Off, .Time = "", .Weekdays = std::nullopt, .Hours = 0};
  ASSERT_TRUE(st_->SaveProject(off));
  services_->loop->tick(slot + 2min);
  idle();
  auto check = st_->Settings().LastCheck;
  ASSERT_TRUE(check);
  EXPECT_EQ(check->Status, store::CheckStatus::OK) << check->Message;
  EXPECT_EQ(messages().size(), 1u);

  // A month on, a damaged archive is checked again and reported once.
  services_->loop->tick(slot + 2h);  // checked less than 30 days ago: nothing
  idle();
  EXPECT_EQ(st_->Settings().LastCheck->At, check->At);
  size_t removed = 0;
  for (const auto& e : fs::recursive_directory_iterator(data_ / "backups/archive/data")) {
    if (e.is_regular_file() && removed == 0) removed += fs::remove(e.path());
  }
  ASSERT_EQ(removed, 1u);
  services_->loop->tick(slot + 31 * 24h);
  idle();
  check = st_->Settings().LastCheck;
  EXPECT_EQ(check->Status, store::CheckStatus::Error);
  sent = messages();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_NE(sent[1].find(i18n::T("notify.checkFailed", {""}).substr(0, 10)), std::string::npos) << sent[1];

  // The token lives in the secret store only.
  for (const auto& e : fs::recursive_directory_iterator(data_.path())) {
    if (!e.is_regular_file() || e.path().string().find("secret") != std::string::npos) continue;
    auto text = readFile(e.path().string());
    if (text) {
      EXPECT_EQ(text->find(kToken), std::string::npos) << e.path();
    }
  }
  std::lock_guard lock(mu_);
  EXPECT_EQ(log_.find(kToken), std::string::npos) << log_;
}

// Five scheduled projects on two servers (two sshd on their own ports), all due at once, with at
// most two runs at once and one per server: the loop runs them side by side, each server's in
// turn, and starts the next as soon as one ends.
class SideBySideIntegration : public qv::testing::RemoteSiteTest {
 protected:
  static void SetUpTestSuite() {
    RemoteSiteTest::SetUpTestSuite();
    auto second = peers::Sshd::start();
    ASSERT_TRUE(second) << second.error().text();
    second_ = second->release();
  }
  static void TearDownTestSuite() {
    delete second_;
    second_ = nullptr;
    RemoteSiteTest::TearDownTestSuite();
  }
  void TearDown() override {
    services_.reset();
    for (const auto& root : roots_) {
      std::error_code ec;
      fs::remove_all(root, ec);
    }
    RemoteSiteTest::TearDown();
  }

  static inline peers::Sshd* second_ = nullptr;
  std::mutex mu_;
  std::string log_;
  std::vector<std::string> roots_;
  std::unique_ptr<Services> services_;
};

TEST_F(SideBySideIntegration, TwoAtOnceAndOnePerServer) {
  ASSERT_NE(second_, nullptr);
  i18n::setLang("en");
  // The same user behind both: the key authorized for one is authorized for the other.
  sshx::Target other = target();
  other.Host = second_->host();
  other.Port = second_->port();
  auto probe = sshx::Dial(Context::background(), *hk_, other);
  ASSERT_FALSE(probe);
  const auto* hke = as<sshx::HostKeyError>(probe.error());
  ASSERT_NE(hke, nullptr);
  ASSERT_TRUE(hk_->Trust(other.addr(), hke->Fingerprint));

  auto st = store::Store::Open(data_.path());
  ASSERT_TRUE(st);
  ASSERT_TRUE((*st)->SetBackupDir(data_ / "backups"));
  ASSERT_TRUE((*st)->SetRunLimits(2, 1));
  std::vector<std::string> serverIDs;
  for (const peers::Sshd* d : {sshd_, second_}) {
    store::Server s;
    s.Host = d->host();
    s.Port = d->port();
    s.User = peers::Sshd::kUser;
    auto saved = (*st)->SaveServer(s);
    ASSERT_TRUE(saved);
    serverIDs.push_back(saved->ID);
  }
  const auto [uid, gid] = owner();
  std::map<std::string, std::string> serverOf;  // project ID → server ID
  for (int i = 0; i < 5; ++i) {
    const std::string root = siteRoot_ + "-" + std::to_string(i);
    roots_.push_back(root);
    ASSERT_TRUE(peers::makeSampleSite(root, uid, gid, "", 150));
    store::Project p;
    p.Name = "site " + std::to_string(i);
    p.ServerID = serverIDs[i < 3 ? 0 : 1];  // three on the first server, two on the second
    p.Root = root;
    p.Schedule = schedule::Spec{.Mode = schedule::ScheduleMode::Daily, .Time = "03:00", .Weekdays = std::nullopt, .Hours = 0};
    auto saved = (*st)->SaveProject(p);
    ASSERT_TRUE(saved);
    serverOf[saved->ID] = saved->ServerID;
  }

  // Made a day ago (as the file says), every project is due at its last slot; a run stamped by
  // the real clock serves it. The period is long: only the end of a run can make the loop look
  // again in time.
  {
    auto projects = (*st)->Projects();
    for (auto& p : projects) p.Created = Time::now() - 25h;
    auto file = readFile(data_ / "config.json");
    ASSERT_TRUE(file);
    auto doc = json::parse(*file);
    ASSERT_TRUE(doc);
    (*doc)["projects"] = json::encode(projects);
    st->reset();
    ASSERT_TRUE(writeFileAtomic(data_ / "config.json", json::dump(*doc), 0600));
    st = store::Store::Open(data_.path());
    ASSERT_TRUE(st);
  }
  AutomationOptions opts;
  opts.firstTick = 10ms;
  opts.period = 1h;
  opts.log = [this](std::string_view line) {
    std::lock_guard lock(mu_);
    log_ += std::string(line) + "\n";
  };
  const Context root = Context::background().withCancel();
  services_ = std::make_unique<Services>(root, ServiceParts{.dataDir = data_.path(),
                                                            .key = key_,
                                                            .hostKeys = hk_,
                                                            .st = *st,
                                                            .secrets = std::make_shared<secret::File>(data_.path()),
                                                            .emit = [](const std::string&, const json::Json&) {},
                                                            .openFolder = {},
                                                            .automation = opts});
  services_->loop->start();

  const auto until = std::chrono::steady_clock::now() + 120s;
  auto allRan = [&] {
    for (const auto& p : (*st)->Projects()) {
      if (!p.LastRun) return false;
    }
    return services_->projects->Running().empty();
  };
  while (!allRan() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(allRan()) << "not every project ran; the loop logged:\n" << [&] {
    std::lock_guard lock(mu_);
    return log_;
  }();

  struct Span {
    Time from, to;
    std::string server;
  };
  std::vector<Span> spans;
  for (const auto& p : (*st)->Projects()) {
    EXPECT_EQ(p.LastRun->Status, store::RunStatus::OK) << p.Name << ": " << p.LastRun->Message;
    spans.push_back({p.LastRun->Started, p.LastRun->Finished, serverOf[p.ID]});
  }
  std::ranges::sort(spans, [](const Span& a, const Span& b) { return a.from < b.from; });
  // At every start: how many runs were in progress, overall and on its server.
  int peak = 0;
  for (const Span& s : spans) {
    int overall = 0, same = 0;
    for (const Span& o : spans) {
      if (o.from <= s.from && s.from < o.to) {
        ++overall;
        if (o.server == s.server) ++same;
      }
    }
    peak = std::max(peak, overall);
    EXPECT_LE(overall, 2);
    EXPECT_EQ(same, 1) << "two runs at once on one server";
  }
  EXPECT_EQ(peak, 2) << "the two servers' runs never overlapped";
  // Each server's runs follow each other closely: the end of one starts the next.
  for (const std::string& server : serverIDs) {
    std::vector<Span> mine;
    for (const Span& s : spans) {
      if (s.server == server) mine.push_back(s);
    }
    for (size_t i = 1; i < mine.size(); ++i) {
      EXPECT_LT(mine[i].from - mine[i - 1].to, 5s) << "the next run waited for the loop's period";
    }
  }
}

}  // namespace
}  // namespace qv::app
