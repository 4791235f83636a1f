// The automation loop, driven tick by tick with chosen times: which project starts and when, the
// retry rules after failures, the messages sent to a fake Bot API on loopback, the archive check,
// and stopping while work is in flight. The runs service and the archive are fakes; the store and
// the secrets are real, in a temporary folder.
#include "app/automation.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/file.h"
#include "core/json.h"
#include "i18n/catalog.h"
#include "peers/bot_api.h"
#include "support/catalog.h"
#include "support/temp_dir.h"
#include "support/tz.h"

namespace qv::app {
namespace {

using namespace std::chrono_literals;
using json::Json;
using peers::BotReply;
using peers::FakeBotAPI;

const std::string kToken = "123456:ABCdefGHIjklMNOpqrSTUvwxYZ0123456789_-";
constexpr int64_t kChat = 4242;

// Times in March 2026, Berlin.
Time at(int day, int hour, int minute = 0) {
  return Time::fromLocalCivil(
      {.year = 2026, .month = 3, .day = day, .hour = hour, .minute = minute});
}

store::Project daily(std::string id, std::string name, std::string clock) {
  store::Project p;
  p.ID = std::move(id);
  p.Name = std::move(name);
  p.ServerID = "s";
  p.Root = "/var/www";
  p.Schedule.Mode = schedule::ScheduleMode::Daily;
  p.Schedule.Time = std::move(clock);
  p.Created = at(1, 0);
  return p;
}

store::Project interval(std::string id, std::string name, int hours) {
  store::Project p = daily(std::move(id), std::move(name), "");
  p.Schedule.Mode = schedule::ScheduleMode::Interval;
  p.Schedule.Hours = hours;
  return p;
}

store::Project off(std::string id, std::string name) {
  store::Project p = daily(std::move(id), std::move(name), "");
  p.Schedule.Mode = schedule::ScheduleMode::Off;
  return p;
}

store::RunInfo runOf(store::RunStatus status, Time started, Time finished = {},
                     std::string message = {}) {
  store::RunInfo r;
  r.Status = status;
  r.Started = started;
  r.Finished = finished;
  r.Message = std::move(message);
  return r;
}

store::CheckInfo checkOf(store::CheckStatus status, std::string message, Time when) {
  store::CheckInfo c;
  c.Status = status;
  c.Message = std::move(message);
  c.At = when;
  return c;
}

ArchiveInfo archiveOf(bool exists, bool hasPassword) {
  ArchiveInfo a;
  a.Exists = exists;
  a.HasPassword = hasPassword;
  return a;
}

store::Telegram tgWith(int64_t chat, bool notifyOK = true, bool notifyWarn = true) {
  store::Telegram t;
  t.BotName = "qv_bot";
  t.ChatID = chat;
  t.NotifyOK = notifyOK;
  t.NotifyWarn = notifyWarn;
  return t;
}

// The loop's options with a clock that stands still at `now`.
Automation::Options stillAt(Time now) {
  Automation::Options o;
  o.now = [now] { return now; };
  return o;
}

struct LangFor {
  explicit LangFor(const char* code) : before(i18n::Lang()) { i18n::setLang(code); }
  ~LangFor() { i18n::setLang(before); }
  std::string before;
};

// The runs service: remembers what was started and keeps it "running" until finished.
struct FakeRuns {
  std::mutex mu;
  std::condition_variable cv;
  std::set<std::string> running;
  std::vector<std::string> started;
  std::optional<Error> refuse;

  Automation::Runs seam() {
    return {.running =
                [this] {
                  std::lock_guard lk(mu);
                  return std::vector<std::string>(running.begin(), running.end());
                },
            .startBackup = [this](const std::string& id, bool scheduled) -> Result<void> {
              EXPECT_TRUE(scheduled);
              std::lock_guard lk(mu);
              if (refuse) return fail(*refuse);
              running.insert(id);
              started.push_back(id);
              cv.notify_all();
              return ok();
            }};
  }
  std::vector<std::string> startedSoFar() {
    std::lock_guard lk(mu);
    return started;
  }
};

// The archive: its description, and a check whose behaviour the test chooses.
struct FakeArchive {
  std::mutex mu;
  ArchiveInfo info = archiveOf(true, true);
  int checks = 0;
  std::function<Result<store::CheckInfo>(const Context&)> check = [](const Context&) {
    return checkOf(store::CheckStatus::OK, "no errors were found", at(10, 10));
  };

  Automation::Archive seam() {
    return {.info = [this]() -> Result<ArchiveInfo> {
              std::lock_guard lk(mu);
              return info;
            },
            .check =
                [this](const Context& ctx) {
                  decltype(check) fn;
                  {
                    std::lock_guard lk(mu);
                    ++checks;
                    fn = check;
                  }
                  auto r = fn(ctx);
                  std::lock_guard lk(mu);
                  if (r) info.LastCheck = *r;  // as the archive service records a check that ran
                  return r;
                }};
  }
  int checksSoFar() {
    std::lock_guard lk(mu);
    return checks;
  }
  void lastCheck(const Time& t) {
    std::lock_guard lk(mu);
    info.LastCheck = checkOf(store::CheckStatus::OK, "", t);
  }
};

class AutomationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    secrets = std::make_shared<secret::File>(dir.path());
    ASSERT_TRUE(secrets->Set(kBotSecret, kToken));
  }

  // The store with these projects, and the loop over it. Telegram is connected with a chat.
  void open(const std::vector<store::Project>& projects, Automation::Options opts = {}) {
    ASSERT_TRUE(writeFileAtomic(dir / "config.json",
                                json::dump(Json{{"projects", json::encode(projects)}}), 0600));
    auto s = store::Store::Open(dir.path());
    ASSERT_TRUE(s) << s.error().text();
    st = *s;
    ASSERT_TRUE(st->SetTelegram(tgWith(kChat)));
    opts.tgBaseURL = api.url();
    opts.log = [this](std::string_view line) {
      std::lock_guard lk(mu);
      logs.emplace_back(line);
    };
    a = std::make_unique<Automation>(Context::background(), st, secrets, runs.seam(),
                                     archive.seam(), std::move(opts));
    a->setOnChange([this] {
      std::lock_guard lk(mu);
      ++changes;
    });
  }

  // Ends the project's run as the runs service does: stores the outcome, then calls afterRun.
  void finish(const std::string& id, store::RunInfo run, bool scheduled = true) {
    auto p = st->SetProjectRun(id, run);
    ASSERT_TRUE(p) << p.error().text();
    {
      std::lock_guard lk(runs.mu);
      runs.running.erase(id);
    }
    a->afterRun(*p, scheduled);
  }

  void settle() { ASSERT_TRUE(a->waitIdle(Context::background().withTimeout(20s))); }

  // The texts of the messages the fake Bot API received, after what is in flight has ended.
  std::vector<std::string> sent() {
    settle();
    std::vector<std::string> out;
    for (const auto& r : api.requests()) {
      EXPECT_TRUE(r.Path.ends_with("/sendMessage")) << r.Path;
      auto body = json::parse(r.Body);
      EXPECT_TRUE(body) << r.Body;
      if (!body) continue;
      EXPECT_EQ((*body)["chat_id"], kChat);
      out.push_back((*body)["text"].get<std::string>());
    }
    return out;
  }
  void answerOK(int n = 1) {
    for (int i = 0; i < n; ++i) api.reply(BotReply::json(R"({"ok":true,"result":{}})"));
  }
  std::vector<std::string> logLines() {
    std::lock_guard lk(mu);
    return logs;
  }
  // Whether the fake Bot API has seen `n` requests within a few seconds (they arrive on their own
  // threads; a stalled one never ends, so waitIdle cannot tell).
  bool requestsReach(size_t n) {
    for (int i = 0; i < 500; ++i) {
      if (api.requests().size() >= n) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  int changeCount() {
    std::lock_guard lk(mu);
    return changes;
  }

  qv::testing::ScopedTZ tz{"Europe/Berlin"};
  LangFor en{"en"};
  qv::testing::TempDir dir;
  FakeBotAPI api;
  FakeRuns runs;
  FakeArchive archive;
  std::shared_ptr<secret::File> secrets;
  std::shared_ptr<store::Store> st;
  std::mutex mu;
  std::vector<std::string> logs;
  int changes = 0;
  std::unique_ptr<Automation> a;  // last: stopped before the fakes go
};

// What Telegram shows of an HTML text: tags left out, entities as their character.
std::string visible(std::string_view html) {
  std::string out;
  for (size_t i = 0; i < html.size(); ++i) {
    if (html[i] == '<') {
      i = html.find('>', i);
      continue;
    }
    if (html[i] == '&') {
      const auto end = html.find(';', i);
      const std::string_view ent = html.substr(i, end - i + 1);
      out += ent == "&lt;" ? "<" : ent == "&gt;" ? ">" : "&";
      i = end;
      continue;
    }
    out += html[i];
  }
  return out;
}

store::Project on(std::string server, store::Project p) {
  p.ServerID = std::move(server);
  return p;
}

TEST_F(AutomationTest, TickFillsTheFreeSlotsEarliestFirst) {
  struct Case {
    const char* name;
    int total, perServer;
    std::vector<store::Project> projects;
    std::set<std::string> running;
    std::vector<std::string> started;  // in this order
  };
  const Case cases[] = {
      // All slots were missed; the store lists the later ones first.
      {"earliest slots first, up to the bound", 2, 1,
       {on("s3", daily("five", "a", "05:00")), on("s2", daily("four", "b", "04:00")),
        on("s1", daily("three", "c", "03:00"))},
       {},
       {"three", "four"}},
      // An interval schedule has no slot and goes before every daily one.
      {"interval before daily", 1, 1,
       {daily("early", "a-early", "03:00"), on("s2", interval("every", "b-every", 6))},
       {},
       {"every"}},
      // The second project of s1 lets the one of s2 pass.
      {"one per server", 3, 1,
       {on("s1", daily("a", "a", "03:00")), on("s1", daily("b", "b", "04:00")), on("s2", daily("c", "c", "05:00"))},
       {},
       {"a", "c"}},
      {"per-server limit raised", 3, 2,
       {on("s1", daily("a", "a", "03:00")), on("s1", daily("b", "b", "04:00")), on("s2", daily("c", "c", "05:00"))},
       {},
       {"a", "b", "c"}},
      // A run in progress (a manual one here) takes its slot and its server's.
      {"runs in progress count", 2, 1,
       {on("s1", off("manual", "m")), on("s1", daily("a", "a", "03:00")), on("s2", daily("b", "b", "04:00")),
        on("s3", daily("c", "c", "05:00"))},
       {"manual"},
       {"b"}},
      {"bound taken by a run", 1, 1, {daily("early", "a", "03:00")}, {"other"}, {}},
      {"schedule off or served", 3, 1, {off("off", "a"), daily("new", "b", "03:00")}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<store::Project> projects = c.projects;
    for (auto& p : projects) {
      if (p.ID == "new") p.Created = at(10, 9);  // created after today's slot: nothing to catch up
    }
    runs.running = c.running;
    runs.started.clear();
    open(projects, stillAt(at(10, 10)));
    ASSERT_TRUE(st->SetRunLimits(c.total, c.perServer));
    a->tick(at(10, 10));
    EXPECT_EQ(runs.startedSoFar(), c.started);
    // The started projects now run, so the next tick starts nothing else.
    a->tick(at(10, 10, 1));
    EXPECT_EQ(runs.startedSoFar(), c.started);
    a.reset();
  }
  // Only the idle case had the archive checked (it was due), once.
  EXPECT_EQ(archive.checksSoFar(), 1);
}

// A failed project waits for its own retry; the others go on meanwhile, one at a time here.
TEST_F(AutomationTest, AFailingProjectIsRetriedByItsRuleWithoutHoldingOthers) {
  open({on("s1", daily("f", "f", "03:00")), on("s2", daily("g", "g", "04:00")), on("s3", daily("h", "h", "05:00"))});
  ASSERT_TRUE(st->SetTelegram({}));
  ASSERT_TRUE(st->SetRunLimits(1, 1));
  a->tick(at(10, 10));
  finish("f", runOf(store::RunStatus::Error, at(10, 10), at(10, 10, 1)));
  a->tick(at(10, 10, 1));
  finish("g", runOf(store::RunStatus::OK, at(10, 10, 1), at(10, 10, 2)));
  a->tick(at(10, 10, 2));
  finish("h", runOf(store::RunStatus::Error, at(10, 10, 2), at(10, 10, 3)));
  a->tick(at(10, 10, 29));
  EXPECT_EQ(runs.startedSoFar(), (std::vector<std::string>{"f", "g", "h"}));
  a->tick(at(10, 10, 30));  // f's retry is due, h's not yet
  EXPECT_EQ(runs.startedSoFar(), (std::vector<std::string>{"f", "g", "h", "f"}));
}

// The end of a run wakes the loop: the next due project starts without waiting out the period.
TEST_F(AutomationTest, ARunsEndStartsTheNextAtOnce) {
  Automation::Options slow = stillAt(at(10, 10));
  slow.firstTick = 10ms;
  slow.period = 1h;
  open({on("s1", daily("a", "a", "03:00")), on("s2", daily("b", "b", "04:00"))}, slow);
  ASSERT_TRUE(st->SetTelegram({}));
  ASSERT_TRUE(st->SetRunLimits(1, 1));
  auto waitStarted = [&](size_t n) {
    std::unique_lock lk(runs.mu);
    return runs.cv.wait_for(lk, 10s, [&] { return runs.started.size() >= n; });
  };
  a->start();
  ASSERT_TRUE(waitStarted(1));
  const auto t0 = std::chrono::steady_clock::now();
  finish("a", runOf(store::RunStatus::OK, at(10, 10), at(10, 10)));
  ASSERT_TRUE(waitStarted(2));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_EQ(runs.startedSoFar(), (std::vector<std::string>{"a", "b"}));
}

// The look right after a run's end starts due runs only: a due archive check waits for the
// loop's period, so it never follows a backup at once.
TEST_F(AutomationTest, TheLookAfterARunsEndLeavesTheCheckToThePeriod) {
  open({off("p", "a")});
  a->tick(at(10, 10), false);
  settle();
  EXPECT_EQ(archive.checksSoFar(), 0);
  a->tick(at(10, 10, 1));
  settle();
  EXPECT_EQ(archive.checksSoFar(), 1);
}

TEST_F(AutomationTest, RefusedStartIsLoggedAndTriedAgain) {
  open({daily("p", "a", "03:00")});
  runs.refuse = Error("a backup of this project is already running");
  a->tick(at(10, 10));
  a->tick(at(10, 10, 1));
  EXPECT_TRUE(runs.startedSoFar().empty());
  EXPECT_EQ(logLines(), (std::vector<std::string>(
                            2, "scheduler: a backup of this project is already running")));

  // A slot taken meanwhile by another start is no fault: nothing to log.
  runs.refuse = Error(ErrNoRoom);
  a->tick(at(10, 10, 2));
  EXPECT_EQ(logLines().size(), 2u);

  runs.refuse.reset();
  a->tick(at(10, 10, 2));
  EXPECT_EQ(runs.startedSoFar(), std::vector<std::string>{"p"});
  EXPECT_EQ(archive.checksSoFar(), 0);  // a due project is never idle time
}

TEST_F(AutomationTest, MissedSlotsRunOneAfterAnother) {
  open({daily("four", "a", "04:00"), daily("three", "b", "03:00")});
  answerOK(2);
  a->tick(at(10, 10));
  EXPECT_EQ(runs.startedSoFar(), std::vector<std::string>{"three"});
  finish("three", runOf(store::RunStatus::OK, at(10, 10), at(10, 10, 5)));
  a->tick(at(10, 10, 5));
  EXPECT_EQ(runs.startedSoFar(), (std::vector<std::string>{"three", "four"}));
  finish("four", runOf(store::RunStatus::OK, at(10, 10, 5), at(10, 10, 9)));
  a->tick(at(10, 10, 9));
  a->tick(at(11, 2, 59));
  EXPECT_EQ(runs.startedSoFar().size(), 2u);
  a->tick(at(11, 3));  // the next slot
  EXPECT_EQ(runs.startedSoFar().back(), "three");

  const auto texts = sent();
  ASSERT_EQ(texts.size(), 2u);
  for (const auto& t : texts) EXPECT_TRUE(t.ends_with("\n<i>scheduled</i>")) << t;
}

TEST_F(AutomationTest, FailuresAreRetriedEvery30MinutesAtMostFiveTimes) {
  open({daily("p", "a", "03:00")});
  ASSERT_TRUE(st->SetTelegram({}));
  // A cancelled run counts as a failure like an error does.
  const store::RunStatus outcomes[] = {store::RunStatus::Error, store::RunStatus::Canceled, store::RunStatus::Error,
                                      store::RunStatus::Error, store::RunStatus::Error};
  Time t = at(10, 3);
  size_t starts = 0;
  for (store::RunStatus status : outcomes) {
    a->tick(t);
    ASSERT_EQ(runs.startedSoFar().size(), ++starts) << json::nameOf(status);
    finish("p", runOf(status, t, t + 1min));
    a->tick(t + 29min);
    ASSERT_EQ(runs.startedSoFar().size(), starts) << "retried too soon after " << json::nameOf(status);
    t = t + 30min;
  }
  EXPECT_EQ(a->state(*st->Project("p")).Attempts, 5);
  a->tick(t);
  a->tick(at(11, 2, 59));
  EXPECT_EQ(runs.startedSoFar().size(), 5u);  // the limit: no more until the next slot

  a->tick(at(11, 3));
  EXPECT_EQ(runs.startedSoFar().size(), 6u);
  finish("p", runOf(store::RunStatus::Warning, at(11, 3), at(11, 3, 1)));
  EXPECT_EQ(a->state(*st->Project("p")).Attempts, 0);
  EXPECT_GE(changeCount(), 6);  // every outcome tells the page
}

TEST_F(AutomationTest, MessagesFollowTheOutcomeAndTheOptions) {
  open({daily("p", "a<b>&c", "03:00")});
  store::RunInfo base = runOf(store::RunStatus::OK, at(10, 3), at(10, 3, 2), "dump failed: x < y && z > 0");
  base.Files = 3;
  base.Size = 2048;
  base.Warnings = 2;
  struct Case {
    store::RunStatus status;
    bool notifyOK, notifyWarn, scheduled;
    std::string head;  // first line; empty: nothing sent
  };
  const Case cases[] = {
      {store::RunStatus::OK, true, false, false, "✅ \"a&lt;b&gt;&amp;c\" — backup complete"},
      {store::RunStatus::OK, false, true, true, ""},
      {store::RunStatus::Warning, false, true, true,
       "⚠️ \"a&lt;b&gt;&amp;c\" — backup complete, warnings: 2"},
      {store::RunStatus::Warning, true, false, true,
       "⚠️ \"a&lt;b&gt;&amp;c\" — backup complete, warnings: 2"},
      {store::RunStatus::Warning, false, false, true, ""},
      {store::RunStatus::Error, false, false, true, "❌ \"a&lt;b&gt;&amp;c\" — backup failed"},
      {store::RunStatus::Canceled, true, true, false, ""},
  };
  size_t expected = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(json::nameOf(c.status)) + (c.notifyOK ? " ok" : "") + (c.notifyWarn ? " warn" : ""));
    ASSERT_TRUE(st->SetTelegram(tgWith(kChat, c.notifyOK, c.notifyWarn)));
    store::RunInfo run = base;
    run.Status = c.status;
    if (!c.head.empty()) {
      answerOK();
      ++expected;
    }
    finish("p", run, c.scheduled);
    const auto texts = sent();
    ASSERT_EQ(texts.size(), expected);
    if (c.head.empty()) continue;
    const std::string& text = texts.back();
    const std::string origin = c.scheduled ? "<i>scheduled</i>" : "<i>started manually</i>";
    if (c.status == store::RunStatus::Error) {
      // The run's message, escaped, and no details.
      EXPECT_EQ(text, std::string(kMessagePrefix) + c.head +
                          "\ndump failed: x &lt; y &amp;&amp; z &gt; 0\n\n" + origin);
    } else {
      EXPECT_TRUE(text.starts_with(std::string(kMessagePrefix) + c.head + "\nFiles: 3 (")) << text;
      EXPECT_TRUE(text.ends_with(". Took 2 min 0 s\n" + origin)) << text;
    }
  }
  EXPECT_TRUE(logLines().empty());
}

TEST_F(AutomationTest, LongTextsAreCutSoTheMessageFits) {
  std::string output;
  while (output.size() < 64 * 1024) output += "line <" + std::to_string(output.size()) + "> & ё\n";
  struct Case {
    const char* what;
    std::string name, message;
  };
  const Case cases[] = {
      {"a failure's whole output", "site", output},
      {"a long name", std::string(5000, 'n'), "refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    api.reply(BotReply::json(R"({"ok":true,"result":{}})"));
    open({daily("p", c.name, "03:00")});
    const size_t before = api.requests().size();
    finish("p", runOf(store::RunStatus::Error, at(10, 3), at(10, 3, 1), c.message));
    const auto texts = sent();
    ASSERT_EQ(texts.size(), before + 1);
    const std::string shown = visible(texts.back());
    EXPECT_LE(notify::textLength(shown), notify::kMaxMessage);
    EXPECT_GT(notify::textLength(shown), notify::kMaxMessage - 40);  // cut, not emptied
    EXPECT_NE(shown.find("…"), std::string::npos);
    EXPECT_TRUE(shown.ends_with("\nscheduled"));
    EXPECT_TRUE(logLines().empty()) << logLines().front();
    a.reset();
  }
}

TEST_F(AutomationTest, NothingIsSentWithoutTokenOrChat) {
  struct Case {
    const char* what;
    std::string token;
    int64_t chat;
  };
  const Case cases[] = {{"no token", "", kChat}, {"no chat yet", kToken, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    open({daily("p", "a", "03:00")});
    ASSERT_TRUE(secrets->Set(kBotSecret, c.token));
    ASSERT_TRUE(st->SetTelegram(tgWith(c.chat)));
    finish("p", runOf(store::RunStatus::Error, at(10, 3), at(10, 3, 1), "boom"));
    a->send("hello");
    EXPECT_TRUE(sent().empty());
    EXPECT_TRUE(logLines().empty());
    a.reset();
  }
  ASSERT_TRUE(secrets->Set(kBotSecret, ""));
  open({});
  auto tg = a->telegram();
  ASSERT_FALSE(tg.client);
  EXPECT_EQ(qv::testing::keyOf(tg.client.error()), "tg.notConfigured");
  EXPECT_EQ(tg.settings.BotName, "qv_bot");
}

TEST_F(AutomationTest, SendFailuresAreLoggedWithoutTheToken) {
  struct Case {
    const char* what;
    std::vector<BotReply> replies;
    std::string line;      // the log line
    std::string friendly;  // friendlyTG's catalog key, or the error's own text in brackets
  };
  const Case cases[] = {
      {"refused",
       {BotReply::json(R"({"ok":false,"description":"Bad Request: chat not found"})", 400,
                       "Bad Request")},
       "telegram: Bad Request: chat not found",
       "(telegram: Bad Request: chat not found)"},
      {"no answer", {BotReply::drop(), BotReply::drop()}, "telegram: ", "tg.network"},
  };
  open({});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& r : c.replies) api.reply(r);
    a->send("hello");
    settle();
    {
      std::lock_guard lk(mu);
      ASSERT_EQ(logs.size(), 1u);
      EXPECT_TRUE(logs[0].starts_with(c.line)) << logs[0];
      EXPECT_EQ(logs[0].find("ABCdefGHI"), std::string::npos) << logs[0];
      logs.clear();
    }
    // The same failure as the automation service will word it for the user.
    for (const auto& r : c.replies) api.reply(r);
    auto tg = a->telegram();
    ASSERT_TRUE(tg.client);
    tg.client->Timeout = 2s;
    auto r = tg.client->Send(Context::background(), kChat, "hello");
    ASSERT_FALSE(r);
    EXPECT_EQ(qv::testing::keyOf(friendlyTG(r.error())), c.friendly);
  }
}

TEST_F(AutomationTest, ArchiveCheckWhenIdleAndDue) {
  struct Case {
    const char* what;
    std::optional<Time> lastCheck;
    bool exists, hasPassword;
    int checks;
  };
  const Time now = at(31, 12);
  const Case cases[] = {
      {"never checked", std::nullopt, true, true, 1},
      {"29 days ago", now - 29 * 24h, true, true, 0},
      {"30 days ago", now - 30 * 24h, true, true, 1},
      {"no archive yet", std::nullopt, false, true, 0},
      {"password not here", std::nullopt, true, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    archive.checks = 0;
    archive.info = archiveOf(c.exists, c.hasPassword);
    if (c.lastCheck) archive.lastCheck(*c.lastCheck);
    open({off("p", "a")});
    a->tick(now);
    settle();
    EXPECT_EQ(archive.checksSoFar(), c.checks);
    a.reset();
  }
}

TEST_F(AutomationTest, OneCheckAtATimeAndAFailedOneReported) {
  std::mutex gate;
  std::condition_variable cv;
  bool release = false;
  archive.check = [&](const Context& ctx) -> Result<store::CheckInfo> {
    std::unique_lock lk(gate);
    if (auto w = waitUntil(ctx, lk, cv, [&] { return release; }); !w) return fail(w.error());
    return checkOf(store::CheckStatus::Error, "pack <1f> is damaged", at(31, 12));
  };
  open({off("p", "a")});
  answerOK();
  a->tick(at(31, 12));
  a->tick(at(31, 12, 1));
  a->tick(at(31, 12, 2));
  {
    std::lock_guard lk(gate);
    release = true;
  }
  cv.notify_all();
  const auto texts = sent();
  EXPECT_EQ(archive.checksSoFar(), 1);
  EXPECT_EQ(texts, std::vector<std::string>{
                       std::string(kMessagePrefix) +
                       "❌ The archive check found a problem: pack &lt;1f&gt; is damaged"});
  EXPECT_EQ(changeCount(), 1);
  a->tick(at(31, 13));
  settle();
  EXPECT_EQ(archive.checksSoFar(), 1);  // recorded: due again in 30 days
}

TEST_F(AutomationTest, ACheckThatCouldNotRunIsTriedAgainADayLater) {
  struct Case {
    const char* what;
    std::function<Result<store::CheckInfo>(const Context&)> check;
    std::string problem;
  };
  const Case cases[] = {
      {"refused",
       [](const Context&) -> Result<store::CheckInfo> {
         return fail(Error("the archive is locked"));
       },
       "the archive is locked"},
      {"over its deadline",
       [](const Context& ctx) -> Result<store::CheckInfo> {
         auto s = sleepFor(ctx, 1h);
         EXPECT_FALSE(s);
         return fail(s ? Error("slept through") : s.error());
       },
       "context deadline exceeded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    archive.checks = 0;
    archive.check = c.check;
    Automation::Options opts;
    opts.checkTimeout = 100ms;
    open({off("p", "a")}, opts);
    const size_t before = api.requests().size();
    answerOK(2);
    const Time t = at(31, 12);
    for (Time when : {t, t + 30s, t + 23h + 59min}) {
      a->tick(when);
      settle();
    }
    EXPECT_EQ(archive.checksSoFar(), 1);
    a->tick(t + 24h);
    settle();
    EXPECT_EQ(archive.checksSoFar(), 2);
    const auto texts = sent();
    ASSERT_EQ(texts.size(), before + 2);  // one message per attempt
    EXPECT_EQ(texts.back(),
              std::string(kMessagePrefix) + "❌ The archive check found a problem: " + c.problem);
    a.reset();
  }
}

TEST_F(AutomationTest, StopEndsACheckAndAStalledSendPromptly) {
  archive.check = [](const Context& ctx) -> Result<store::CheckInfo> {
    auto s = sleepFor(ctx, 1h);
    return fail(s ? Error("slept through") : s.error());
  };
  open({daily("p", "a", "03:00"), off("q", "b")});
  api.reply(BotReply::stall());
  finish("p", runOf(store::RunStatus::Error, at(10, 3), at(10, 3, 1), "boom"));  // its message stalls
  {
    // A served project, so the next tick is idle and starts the check.
    auto p = st->SetProjectRun("p", runOf(store::RunStatus::OK, at(10, 10)));
    ASSERT_TRUE(p);
  }
  a->tick(at(10, 11));
  ASSERT_TRUE(requestsReach(1));
  ASSERT_FALSE(a->waitIdle(Context::background().withTimeout(100ms)));  // both hang

  const auto t0 = std::chrono::steady_clock::now();
  a->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  EXPECT_EQ(archive.checksSoFar(), 1);
  EXPECT_EQ(api.requests().size(), 1u);  // the stalled message; nothing about the cancelled check
  EXPECT_EQ(changeCount(), 1);           // the run's outcome only

  // After stop nothing new starts.
  a->send("late");
  a->tick(at(12, 3));
  EXPECT_EQ(api.requests().size(), 1u);
  EXPECT_EQ(runs.startedSoFar().size(), 0u);
}

TEST_F(AutomationTest, TheLoopTicksByItselfUntilCancelledOrStopped) {
  auto waitStarted = [&](size_t n) {
    std::unique_lock lk(runs.mu);
    return runs.cv.wait_for(lk, 10s, [&] { return runs.started.size() >= n; });
  };
  Automation::Options fast = stillAt(at(10, 10));
  fast.firstTick = 10ms;
  fast.period = 10ms;

  // Run on the caller's thread, until its context ends.
  open({daily("p", "a", "03:00")}, fast);
  const Context ctx = Context::background().withCancel();
  std::jthread loop([&] { a->Run(ctx); });
  ASSERT_TRUE(waitStarted(1));
  ctx.cancel();
  loop.join();
  a.reset();

  // On the loop's own thread, until stop().
  runs.running.clear();
  open({daily("p", "a", "03:00")}, fast);
  a->start();
  ASSERT_TRUE(waitStarted(2));
  const auto t0 = std::chrono::steady_clock::now();
  a->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  EXPECT_EQ(runs.startedSoFar(), (std::vector<std::string>{"p", "p"}));
}

}  // namespace
}  // namespace qv::app
