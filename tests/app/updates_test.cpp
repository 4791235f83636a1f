// The update manager's decisions on a manual clock, against a feed server on loopback with feeds
// signed by the build folder's test key: when it checks, downloads and restarts, what waits for a
// backup or a restore, the back-off after failures, the channel switch, and the notice files. The
// restart itself is recorded here (the swap is tested with the real programs in
// updates_serve_test.cpp).
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/archive_service.h"
#include "app/restores.h"
#include "app/startup.h"
#include "app/updates.h"
#include "core/file.h"
#include "i18n/catalog.h"
#include "peers/feed_server.h"
#include "platform/swap.h"
#include "secret/secret.h"
#include "support/temp_dir.h"
#include "update/feed_kit.h"

namespace qv::app {
namespace {

namespace fs = std::filesystem;
using json::Json;
using std::chrono::hours;
using std::chrono::minutes;

const std::string kNew = "#!/bin/sh\n# the program, version 1.0.1\n";

struct Fixture {
  testing::TempDir dir;
  std::string data = dir / "data";
  std::string bin = dir / "bin";
  std::string exe = bin + "/quorvel";
  std::string site = dir / "site";
  peers::FeedServer feed{site};
  std::shared_ptr<store::Store> st;
  std::shared_ptr<Archive> archive;
  Restores restores;
  std::atomic<bool> backupRunning{false};
  std::atomic<bool> projectsPaused{false};
  Time clock = Time::fixed(int64_t{1'800'000'000} * 1'000'000'000, 0);
  std::mutex mu;
  std::vector<Json> events;
  std::vector<std::string> logs, sent, restarts;
  std::optional<Error> restartFails;
  std::atomic<int> quits{0};
  bool visible = false;
  bool quitting = false;
  std::function<void()> duringPause;  // runs once, inside the first pause of a restart
  std::unique_ptr<Updates> u;

  explicit Fixture(std::string artifact = kNew, std::string version = "1.0.1") {
    fs::create_directories(data);
    fs::create_directories(bin);
    testing::writeFile(exe, "old program");
    fs::permissions(exe, fs::perms(0755));
    publishVersion("stable", version, artifact);
    st = *store::Store::Open(data);
    archive = std::make_shared<Archive>(st, std::make_shared<secret::File>(data), data);
  }

  // Publishes `version` on `channel` with `artifact` as this computer's download.
  void publishVersion(const std::string& channel, const std::string& version, const std::string& artifact,
                      std::string announced = {}) {
    testing::writeFile(fs::path(site) / "files" / (channel + version), artifact);
    const auto [os, arch] = update::buildPlatform();
    Json a = testing::artifactJson(os, arch, "files/" + channel + version, announced.empty() ? artifact : announced);
    testing::publish(site, channel, json::dump(testing::feedJson(version, channel, Json::array({a}))),
                     testing::SigningKey::build());
  }

  Updates& make(UpdatesOptions o = {}) {
    o.now = [this] {
      std::lock_guard lk(mu);
      return clock;
    };
    o.version = "1.0.0";
    if (!o.sources) o.sources = std::vector<std::string>{feed.url()};
    o.keys = std::vector<update::PublicKey>{testing::SigningKey::build().publicKey()};
    o.updater.ExePath = exe;
    o.updater.ProgressEvery = std::chrono::milliseconds(0);
    o.signatureRetry = std::chrono::milliseconds(10);
    o.log = [this](std::string_view t) {
      std::lock_guard lk(mu);
      logs.emplace_back(t);
    };
    Updates::Hooks hooks{.pause =
                             [this] {
                               if (auto once = std::exchange(duringPause, nullptr)) once();
                               if (backupRunning) return false;
                               if (!restores.pause()) return false;
                               projectsPaused = true;
                               return true;
                             },
                         .resume =
                             [this] {
                               restores.resume();
                               projectsPaused = false;
                             },
                         .tryHold = [this] { return archive->TryHold(); },
                         .release = [this] { archive->Release(); },
                         .send =
                             [this](const std::string& text) {
                               std::lock_guard lk(mu);
                               sent.push_back(text);
                             }};
    u = std::make_unique<Updates>(Context::background(), st, hooks, data, std::move(o));
    u->connect({.emit =
                    [this](const std::string& name, const Json& payload) {
                      EXPECT_EQ(name, "update:state");
                      std::lock_guard lk(mu);
                      events.push_back(payload);
                    },
                .restart = [this](const std::string& staged, const std::string& version) -> Result<void> {
                  std::lock_guard lk(mu);
                  restarts.push_back(version + ":" + testing::readFile(staged));
                  ::unlink(staged.c_str());
                  if (restartFails) return fail(*restartFails);
                  return ok();
                },
                .quit = [this] { ++quits; },
                .windowVisible = [this] { return visible; },
                .beforeQuit =
                    [this] {
                      quitting = true;
                      return std::function<void()>([this] { quitting = false; });
                    }});
    return *u;
  }

  void advance(std::chrono::nanoseconds d) {
    std::lock_guard lk(mu);
    clock = clock + d;
  }
  void step() { u->step(Context::background()); }
  // Waits (at most 20 s) for the download that Install started to end in `want`.
  void settle(const std::string& want) {
    // "installing" is set before the swap is asked for: wait for that too.
    auto restarted = [this] {
      std::lock_guard lk(mu);
      return !restarts.empty() && (quits > 0 || restartFails);
    };
    for (int i = 0; i < 2000 && ((state() != want && state() != "error") || (want == "installing" && !restarted()));
         ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (want != "error") {
      ASSERT_EQ(state(), want) << u->snapshot().Error;
    }
  }
  std::string state() const { return std::string(json::nameOf(u->snapshot().State)); }
  int fetches(const std::string& prefix) const {
    int n = 0;
    // A folder counts every file in it; a feed only itself, not its signature.
    for (const auto& r : feed.requests()) n += (prefix.ends_with("/") ? r.Path.starts_with(prefix) : r.Path == prefix) ? 1 : 0;
    return n;
  }
  void settings(bool manual, bool askFirst, Time lastCheck = {}) {
    ASSERT_TRUE(st->SetUpdates({.Manual = manual, .AskFirst = askFirst, .Beta = false, .LastCheck = lastCheck}));
  }
  // Files beside the program other than the program itself.
  std::vector<std::string> strays() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(bin)) {
      if (e.path() != exe) out.push_back(e.path().filename());
    }
    return out;
  }
};

TEST(UpdatesStep, WhenTheManagerChecks) {
  struct Case {
    const char* name;
    bool manual;
    std::optional<std::chrono::nanoseconds> lastCheckAgo;  // none: never checked
    bool checks;
  };
  const Case cases[] = {
      {"never checked", false, std::nullopt, true},
      {"checked 5 h 59 min ago", false, hours(6) - minutes(1), false},
      {"checked 6 h ago", false, hours(6), true},
      {"manual, never checked", true, std::nullopt, false},
      {"manual, checked long ago", true, hours(100), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.settings(c.manual, true, c.lastCheckAgo ? f.clock - *c.lastCheckAgo : Time());
    f.make();
    f.step();
    EXPECT_EQ(f.fetches("/stable.json"), c.checks ? 1 : 0);
    EXPECT_EQ(f.state(), c.checks ? "available" : "idle");
    if (c.checks) {
      EXPECT_EQ(f.st->Settings().Updates.LastCheck, f.clock);
      EXPECT_EQ(f.st->Settings().Updates.AskFirst, true) << "the other settings are kept";
      auto a = f.u->snapshot().Available;
      ASSERT_TRUE(a);
      EXPECT_EQ(a->Version, "1.0.1");
      EXPECT_EQ(a->Notes, i18n::Lang() == "ru" ? "Быстрее бэкапы" : "Faster backups");
      EXPECT_EQ(a->Size, int64_t(kNew.size()));
      EXPECT_EQ(a->PublishedAt.format(), "2026-12-01T10:00:00Z");
    }
  }
}

// A failed check waits 30 minutes, not the next minute; with "manual" it is not retried at all.
TEST(UpdatesStep, FailedCheckBacksOffThirtyMinutes) {
  for (bool manual : {false, true}) {
    SCOPED_TRACE(manual ? "manual" : "automatic");
    Fixture f;
    f.feed.fault("/stable.json", peers::FeedFault::status(503));
    f.make();
    auto r = f.u->Check(Context::background());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), i18n::T("upd.network"));
    EXPECT_EQ(f.state(), "error");
    EXPECT_EQ(f.u->snapshot().Error, i18n::T("upd.network"));
    f.settings(manual, false);
    f.feed.fault("/stable.json", {});
    f.advance(minutes(29));
    f.step();
    EXPECT_EQ(f.fetches("/stable.json"), 1);
    f.advance(minutes(1));
    f.step();
    EXPECT_EQ(f.fetches("/stable.json"), manual ? 1 : 2);
    EXPECT_EQ(f.state(), manual ? "error" : "available");
    ASSERT_FALSE(f.logs.empty());
    EXPECT_TRUE(f.logs.front().starts_with("update: check: all providers failed: source1: ")) << f.logs.front();
  }
}

// What happens to a release found, by the settings and the window.
TEST(UpdatesStep, DownloadAndRestartFollowTheSettingsAndTheWindow) {
  struct Case {
    const char* name;
    bool askFirst;
    bool visible;
    const char* after;   // the state after the steps
    bool restartHidden;  // a restart happened, hidden
  };
  const Case cases[] = {
      {"automatic, window hidden: installs by itself, hidden", false, false, "installing", true},
      {"automatic, window shown: waits in ready", false, true, "ready", false},
      {"ask first, window hidden: only announced", true, false, "available", false},
      {"ask first, window shown: only announced", true, true, "available", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.settings(false, c.askFirst);
    f.visible = c.visible;
    f.make();
    for (int i = 0; i < 3; ++i) {
      f.step();
      f.advance(minutes(1));
    }
    EXPECT_EQ(f.state(), c.after);
    EXPECT_EQ(f.fetches("/files/"), c.askFirst ? 0 : 1);
    EXPECT_EQ(f.restarts.size(), c.restartHidden ? 1u : 0u);
    EXPECT_EQ(fs::exists(f.data + "/" + kRestartHiddenFile), c.restartHidden);
    if (c.restartHidden) {
      EXPECT_EQ(f.restarts[0], "1.0.1:" + kNew) << "the verified file is handed to the swap";
      EXPECT_EQ(f.quits, 1);
      EXPECT_TRUE(f.quitting);
      EXPECT_FALSE(f.archive->TryHold()) << "the archive stays locked until the process ends";
      EXPECT_TRUE(f.projectsPaused);
      EXPECT_FALSE(f.restores.enter()) << "no restore starts during the restart";
      auto notice = readFile(f.data + "/" + kUpdatedFile);
      ASSERT_TRUE(notice);
      EXPECT_EQ(*json::parse(*notice),
                Json::parse(R"({"from":"1.0.0","to":"1.0.1","notes":{")" + i18n::Lang() + R"(":")" +
                            f.u->snapshot().Available->Notes + R"("}})"));
      struct stat s {};
      ASSERT_EQ(::stat((f.data + "/" + kUpdatedFile).c_str(), &s), 0);
      EXPECT_EQ(s.st_mode & 0777, 0600u);
      ASSERT_EQ(::stat((f.data + "/" + kRestartHiddenFile).c_str(), &s), 0);
      EXPECT_EQ(s.st_mode & 0777, 0600u);
    }
    // Only a release waiting in "ready" has its verified file beside the program.
    EXPECT_EQ(f.strays().size(), std::string(c.after) == "ready" ? 1u : 0u);
  }
}

// Install with "ask first": downloads and restarts at once, in view (no hidden marker).
TEST(UpdatesStep, InstallOnRequestRestartsInView) {
  Fixture f;
  f.settings(false, true);
  f.visible = true;
  f.make();
  f.step();
  ASSERT_EQ(f.state(), "available");
  auto r = f.u->Install();
  ASSERT_TRUE(r) << r.error().text();
  f.settle("installing");
  ASSERT_EQ(f.restarts.size(), 1u);
  EXPECT_FALSE(fs::exists(f.data + "/" + kRestartHiddenFile));
  EXPECT_EQ(f.quits, 1);
}

// A backup, a restore or an archive operation in progress postpones the restart ("waiting");
// the step after it ended restarts.
TEST(UpdatesStep, RestartWaitsForBackupsRestoresAndTheArchive) {
  struct Case {
    const char* name;
    std::function<std::function<void()>(Fixture&)> busy;  // makes it busy; returns the end
  };
  const Case cases[] = {
      {"a backup", [](Fixture& f) {
         f.backupRunning = true;
         return std::function<void()>([&f] { f.backupRunning = false; });
       }},
      {"a restore", [](Fixture& f) {
         auto pass = std::make_shared<std::optional<Restores::Pass>>(f.restores.enter());
         EXPECT_TRUE(*pass);
         return std::function<void()>([pass] { pass->reset(); });
       }},
      {"an archive operation", [](Fixture& f) {
         EXPECT_TRUE(f.archive->TryHold());
         return std::function<void()>([&f] { f.archive->Release(); });
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.settings(false, false);
    f.visible = true;
    f.make();
    f.step();
    f.step();
    ASSERT_EQ(f.state(), "ready");
    auto end = c.busy(f);
    auto r = f.u->Install();
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->State, UpdateState::Ready);
    EXPECT_TRUE(r->Waiting);
    EXPECT_TRUE(f.restarts.empty());
    EXPECT_FALSE(f.projectsPaused) << "a refused restart leaves nothing paused";
    EXPECT_FALSE(f.quitting);
    f.advance(minutes(1));
    f.step();
    EXPECT_TRUE(f.restarts.empty());
    end();
    f.advance(minutes(1));
    f.step();
    EXPECT_EQ(f.restarts.size(), 1u);
    EXPECT_EQ(f.state(), "installing");
    EXPECT_FALSE(fs::exists(f.data + "/" + kRestartHiddenFile)) << "the window is shown";
  }
}

// The user's Install while the loop's own restart is under way starts no second restart, which
// would take the paused runs and the archive lock from under the first.
TEST(UpdatesStep, OneRestartAtATime) {
  Fixture f;
  f.settings(false, false);
  f.make();
  f.step();
  f.step();
  ASSERT_EQ(f.state(), "ready");
  std::optional<Result<UpdateInfo>> inner;
  f.duringPause = [&f, &inner] { inner = f.u->Install(); };
  f.step();  // window hidden: restarts by itself
  ASSERT_TRUE(inner);
  EXPECT_TRUE(*inner);
  EXPECT_EQ(f.restarts.size(), 1u);
  EXPECT_EQ(f.state(), "installing");
  EXPECT_TRUE(f.projectsPaused);
  EXPECT_FALSE(f.archive->TryHold());
  EXPECT_EQ(f.quits, 1);
}

// A failed restart undoes all: the quitting flag, the archive lock, the paused runs, the hidden
// marker; the program file is untouched and nothing is left beside it.
TEST(UpdatesStep, FailedRestartUndoesEverything) {
  Fixture f;
  f.settings(false, false);
  f.restartFails = Error("update: cannot start the swap: no luck");
  f.make();
  for (int i = 0; i < 3; ++i) f.step();
  ASSERT_EQ(f.restarts.size(), 1u);
  EXPECT_EQ(f.state(), "error");
  EXPECT_EQ(f.u->snapshot().Error, i18n::Errorf("upd.failed", {Error("update: cannot start the swap: no luck")}).text());
  EXPECT_TRUE(f.u->snapshot().Available) << "the release stays known";
  EXPECT_FALSE(f.quitting);
  EXPECT_FALSE(f.projectsPaused);
  EXPECT_TRUE(f.archive->TryHold());
  f.archive->Release();
  EXPECT_TRUE(f.restores.enter());
  EXPECT_FALSE(fs::exists(f.data + "/" + kRestartHiddenFile));
  EXPECT_EQ(testing::readFile(f.exe), "old program");
  EXPECT_TRUE(f.strays().empty());
  EXPECT_EQ(f.quits, 0);
  EXPECT_EQ(f.logs.back(), "update: restart: update: cannot start the swap: no luck");
  // 30 minutes later it is downloaded again.
  f.restartFails.reset();
  f.advance(minutes(29));
  f.step();
  EXPECT_EQ(f.fetches("/files/"), 1);
  f.advance(minutes(1));
  f.step();
  EXPECT_EQ(f.fetches("/files/"), 2);
  EXPECT_EQ(f.state(), "ready");
}

// A download that is not the signed file: "upd.badFile", nothing kept, and again 30 minutes
// later unless the user wants to be asked.
TEST(UpdatesStep, CorruptDownloadIsRetriedLater) {
  for (bool askFirst : {false, true}) {
    SCOPED_TRACE(askFirst ? "ask first" : "automatic");
    Fixture f;
    f.publishVersion("stable", "1.0.1", kNew, "#!/bin/sh\n# the program, version 1.0.X\n");
    f.settings(false, askFirst);
    f.visible = true;
    f.make();
    f.step();
    if (askFirst) {
      ASSERT_TRUE(f.u->Install());
      f.settle("error");
    } else {
      f.step();
    }
    EXPECT_EQ(f.state(), "error");
    EXPECT_EQ(f.u->snapshot().Error, i18n::T("upd.badFile"));
    EXPECT_TRUE(f.strays().empty());
    f.advance(minutes(30));
    f.step();
    // Asked once, the request stands: the retry comes for both.
    EXPECT_EQ(f.fetches("/files/"), 2);
  }
}

TEST(UpdatesStep, ProgressGoesToThePageEvery256KiB) {
  std::string big(1 << 20, 'x');
  Fixture f(big);
  f.settings(false, true);
  f.make();
  f.step();
  ASSERT_TRUE(f.u->Install());
  f.settle("installing");
  std::vector<std::pair<int64_t, int64_t>> seen;
  for (const Json& e : f.events) {
    if (e["state"] == "downloading" && e["written"].get<int64_t>() > 0) {
      seen.emplace_back(e["written"].get<int64_t>(), e["total"].get<int64_t>());
    }
  }
  ASSERT_GE(seen.size(), 2u);
  int64_t last = 0;
  for (size_t i = 0; i < seen.size(); ++i) {
    if (i + 1 < seen.size()) {
      EXPECT_GT(seen[i].first - last, 256 * 1024) << i;
    }
    last = seen[i].first;
  }
  EXPECT_EQ(seen.back(), std::make_pair(int64_t(big.size()), int64_t(big.size())));
  EXPECT_LE(seen.size(), 5u);
}

// Never back: an older or equal release is "uptodate", also after leaving the beta channel.
TEST(UpdatesStep, ChannelSwitchChecksAgainAndNeverGoesBack) {
  Fixture f;
  f.publishVersion("stable", "1.0.0", kNew);
  f.publishVersion("beta", "1.1.0-beta.1", kNew);
  f.settings(false, true);
  f.make();
  f.step();
  EXPECT_EQ(f.state(), "uptodate");

  auto on = f.u->SetSettings({.Manual = false, .AskFirst = true, .Beta = true, .LastCheck = f.clock});
  ASSERT_TRUE(on);
  EXPECT_TRUE(on->Settings.LastCheck.isZero()) << "the new channel is looked at by the next step";
  f.step();
  EXPECT_EQ(f.fetches("/beta.json"), 1);
  ASSERT_EQ(f.state(), "available");

  f.publishVersion("stable", "0.9.0", kNew);
  auto off = f.u->SetSettings({.Manual = false, .AskFirst = true, .Beta = false, .LastCheck = {}});
  ASSERT_TRUE(off);
  EXPECT_EQ(off->State, UpdateState::Idle);
  EXPECT_FALSE(off->Available);
  f.step();
  EXPECT_EQ(f.state(), "uptodate");
  EXPECT_FALSE(f.u->snapshot().Available);
}

TEST(UpdatesNotice, UpdatedFileIsShownOnlyForThisVersion) {
  struct Case {
    const char* name;
    std::string content;
    bool shown;
  };
  const Case cases[] = {
      {"for this version", R"({"from":"0.9.0","to":"1.0.0","notes":{"en":"New"}})", true},
      {"for another version", R"({"from":"1.0.0","to":"1.0.1","notes":{"en":"New"}})", false},
      {"not JSON", "{\"from\":", false},
      {"a wrong type", R"({"from":"0.9.0","to":1,"notes":{}})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    testing::writeFile(f.data + "/" + kUpdatedFile, c.content);
    f.make();
    auto j = f.u->Info().JustUpdated;
    EXPECT_EQ(j.has_value(), c.shown);
    EXPECT_EQ(fs::exists(f.data + "/" + kUpdatedFile), c.shown);
    if (c.shown) {
      EXPECT_EQ(j->From, "0.9.0");
      EXPECT_EQ(j->Notes.at("en"), "New");
      f.u->DismissUpdated();
      EXPECT_FALSE(f.u->Info().JustUpdated);
      EXPECT_FALSE(fs::exists(f.data + "/" + kUpdatedFile));
      f.make();
      EXPECT_FALSE(f.u->Info().JustUpdated) << "dismissed for good";
    }
  }
}

// The build the swap process put back: "error" with "upd.startFailed", and the version that did
// not start is installed again only on request.
TEST(UpdatesNotice, RestoredBuildHoldsTheFailedVersionBack) {
  Fixture f;
  f.settings(false, false);
  ASSERT_TRUE(writeFileAtomic(f.data + "/" + platform::kRestartFailedFile,
                              R"({"version":"1.0.1","error":"the new version ended before it started"})", 0600));
  f.make();
  EXPECT_EQ(f.state(), "error");
  EXPECT_EQ(f.u->snapshot().Error, i18n::T("upd.startFailed"));
  ASSERT_FALSE(f.logs.empty());
  EXPECT_EQ(f.logs[0], "update: restart: the new version ended before it started");
  f.step();
  EXPECT_EQ(f.fetches("/stable.json"), 0) << "the failure counts for the back-off";
  for (int i = 0; i < 4; ++i) {
    f.advance(minutes(30));
    f.step();
  }
  EXPECT_EQ(f.state(), "available");
  EXPECT_EQ(f.fetches("/files/"), 0);
  ASSERT_TRUE(f.u->Install());
  f.settle("installing");
  EXPECT_EQ(f.restarts.size(), 1u);

  // A newer release than the one that failed goes the usual way; a record for this version or
  // an older one is gone at start.
  for (const char* version : {"1.0.0", "0.9.0"}) {
    Fixture g;
    ASSERT_TRUE(writeFileAtomic(g.data + "/" + platform::kRestartFailedFile,
                                std::string(R"({"version":")") + version + R"(","error":"x"})", 0600));
    g.make();
    EXPECT_EQ(g.state(), "idle");
    EXPECT_FALSE(fs::exists(g.data + "/" + platform::kRestartFailedFile));
  }
}

TEST(UpdatesNotice, StartedReportsOnlyAnUpgrade) {
  struct Case {
    const char* name;
    const char* before;  // the version noted by the previous start; empty: first start
    bool reported;
  };
  const Case cases[] = {
      {"first start", "", false},
      {"same version", "1.0.0", false},
      {"upgrade", "0.9.5", true},
      {"downgrade", "1.2.0", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    if (*c.before) {
      ASSERT_TRUE(f.st->NoteAppVersion(c.before));
    }
    f.make();
    f.u->noteRunning();
    EXPECT_EQ(f.st->Settings().AppVersion, "1.0.0");
    ASSERT_EQ(f.sent.size(), c.reported ? 1u : 0u);
    if (c.reported) {
      EXPECT_EQ(f.sent[0], i18n::T("notify.updated", {c.before, "1.0.0"}));
    }
  }
}

TEST(UpdatesNotice, WithoutSourcesUpdatesAreUnsupported) {
  Fixture f;
  UpdatesOptions o;
  o.sources = std::vector<std::string>{"http://example.com/updates/"};  // refused: plain http
  o.firstStep = std::chrono::hours(1);
  f.make(std::move(o));
  EXPECT_FALSE(f.u->Info().Supported);
  for (auto r : {f.u->Check(Context::background()), f.u->Install()}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), i18n::T("upd.disabled"));
  }
  f.u->Run(Context::background());  // returns at once
  EXPECT_TRUE(f.feed.requests().empty());
  ASSERT_EQ(f.logs.size(), 1u);
  EXPECT_TRUE(f.logs[0].starts_with("update: ")) << f.logs[0];
}

// A build for a package never updates itself, even with good sources and keys: the package manager
// does, and the page is told so.
TEST(UpdatesNotice, APackagedBuildLeavesUpdatesToThePackageManager) {
  Fixture f;
  UpdatesOptions o;
  o.packaged = true;
  o.firstStep = std::chrono::milliseconds(0);
  f.make(std::move(o));
  const UpdateInfo info = f.u->Info();
  EXPECT_FALSE(info.Supported);
  EXPECT_TRUE(info.Packaged);
  EXPECT_EQ(json::encode(info)["packaged"], true);
  for (auto r : {f.u->Check(Context::background()), f.u->Install()}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), i18n::T("upd.disabled"));
  }
  f.u->Run(Context::background());  // returns at once
  EXPECT_TRUE(f.feed.requests().empty());
  EXPECT_TRUE(f.logs.empty());
}

// A restart that fails before the swap process runs leaves the program as it was and nothing
// beside it: neither the staged file nor the previous program's second name.
TEST(SwapStart, FailureLeavesTheProgramAsItWas) {
  struct Case {
    const char* name;
    bool exeMissing;
    bool stagedMissing;
  };
  const Case cases[] = {
      {"the program file is gone", true, false},
      {"the staged file is gone", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const std::string exe = dir / "quorvel", staged = dir / ".~qvtmp-000000000000";
    if (!c.exeMissing) testing::writeFile(exe, "old program");
    if (!c.stagedMissing) testing::writeFile(staged, "new program");
    auto r = platform::startSwap({.ExePath = exe, .StagedPath = staged, .Args = {}, .DataDir = dir.path(),
                                  .Version = "1.0.1"});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text().starts_with("update: ")) << r.error().text();
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(dir.path())) left.push_back(e.path().filename());
    EXPECT_EQ(left, c.exeMissing ? std::vector<std::string>{} : std::vector<std::string>{"quorvel"});
    if (!c.exeMissing) {
      EXPECT_EQ(testing::readFile(exe), "old program");
    }
  }
}

TEST(UpdatesWording, UnknownFailuresAreWrappedInTheUsersLanguage) {
  for (const char* lang : {"en", "ru"}) {
    i18n::setLang(lang);
    const Error raw("update: something odd");
    EXPECT_EQ(friendlyUpdateErr(raw).text(), i18n::Errorf("upd.failed", {raw}).text());
    EXPECT_NE(friendlyUpdateErr(raw).text(), raw.text());
    EXPECT_EQ(friendlyUpdateErr(Error::withId(update::ErrNetwork, "x")).text(), i18n::T("upd.network"));
  }
}

}  // namespace
}  // namespace qv::app
