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

}  // namespace
}  // namespace qv::app
