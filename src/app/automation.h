// The automation loop: what the program does without the user. Every 30 seconds (the first time 15
// seconds after it starts), and at once whenever a run ends, it starts the due scheduled backups,
// the earliest slot first, as far as the run limits of the settings allow (store::runLimits: so
// many at once, so many per server; every run in progress counts, manual ones too), and, when the
// program is otherwise idle, has the archive checked once every 30 days. It turns every
// finished run (scheduled or manual) into the Telegram message the user's options ask for, and
// keeps the count of consecutive failures per project that the schedule's retry rules need (in
// memory only: after a restart every project starts again at 0).
//
// Threads. Messages and the archive check run on threads owned by the loop, each with a context
// below the one given at construction (the root); stop() cancels that context and joins them all,
// and after it nothing new starts. tick() and afterRun() may run at the same time (the loop's
// thread and a run's thread); the loop's lock guards the failure counts, the check's state and
// the threads, and is never held while calling out (runs service, archive, store, secrets,
// Telegram, OnChange).
//
// Messages. The bot token lives in the secret store under "telegram:bot" and never leaves it
// except for the request itself: it is never logged and never part of an error text. A missing
// token or chat sends nothing and logs nothing; a message that cannot be sent is logged as
// "telegram: …" and nobody else hears of it. Outside text in a message (a project's name, a run's
// output, a check's finding) is cut to fit Telegram's length limit, then escaped.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/archive_service.h"
#include "app/desktop_rules.h"
#include "app/project_service.h"
#include "core/context.h"
#include "core/error.h"
#include "core/log.h"
#include "core/time.h"
#include "notify/telegram.h"
#include "schedule/schedule.h"
#include "secret/secret.h"
#include "store/records.h"
#include "store/store.h"

namespace qv::app {

// The secret that holds the bot token.
inline constexpr const char* kBotSecret = "telegram:bot";
// What every message starts with.
inline constexpr std::string_view kMessagePrefix = "<b>Quorvel</b> · ";

// The archive is checked when its last check is this old…
inline constexpr auto kCheckEvery = std::chrono::hours(24 * 30);
// …and a check that could not run (nothing recorded) is tried again this much later.
inline constexpr auto kCheckRetry = std::chrono::hours(24);

// The loop's clock, its delays, and where its messages and diagnostics go.
struct AutomationOptions {
  std::function<Time()> now = [] { return Time::now(); };
  Context::Clock::duration firstTick = std::chrono::seconds(15);
  Context::Clock::duration period = std::chrono::seconds(30);  // from the end of one tick
  Context::Clock::duration sendTimeout = std::chrono::seconds(30);
  Context::Clock::duration checkTimeout = std::chrono::hours(2);
  std::string tgBaseURL;  // the Bot API's base address; empty: the client's default
  // The diagnostic log.
  std::function<void(std::string_view)> log = [](std::string_view t) { logLine(t); };
};

class Automation {
 public:
  // What the loop needs of the runs service.
  struct Runs {
    // IDs of the projects whose run is in progress.
    std::function<std::vector<std::string>()> running;
    // Starts a run in its own thread and returns at once.
    std::function<Result<void>(const std::string& id, bool scheduled)> startBackup;
  };
  // What the loop needs of the archive service. Either empty: no archive checks.
  struct Archive {
    std::function<Result<ArchiveInfo>()> info;
    // Records its result itself when the check ran; an error, with nothing recorded, when it
    // could not run or was cancelled.
    std::function<Result<store::CheckInfo>(const Context&)> check;
  };
  using Options = AutomationOptions;
  // The configured Telegram client, with the settings it goes with.
  struct TelegramSetup {
    store::Telegram settings;
    Result<notify::Telegram> client;  // "tg.notConfigured" while no token is stored
  };

  // Seams over the real services. They hold weak references: the runs service will hold the loop
  // (afterRun), so neither keeps the other alive.
  static Runs runsOf(const std::shared_ptr<ProjectService>& projects);
  static Archive archiveOf(const std::shared_ptr<ArchiveService>& archive);

  // Everything the loop starts runs below `root`.
  Automation(const Context& root, std::shared_ptr<store::Store> st,
             std::shared_ptr<secret::Store> secrets, Runs runs, Archive archive,
             Options options = {});
  // stop().
  ~Automation();
  Automation(const Automation&) = delete;
  Automation& operator=(const Automation&) = delete;

  // Called after each recorded run outcome and each archive check; set it before anything runs.
  void setOnChange(std::function<void()> fn);
  // Hears each finished run (for desktop notifications); called without the loop's lock.
  void setOnOutcome(std::function<void(const Outcome&)> fn);

  // The loop: the first tick after Options::firstTick, then one every Options::period. Returns
  // when `ctx` ends or stop() is called.
  void Run(const Context& ctx);
  // Run() on a thread of the loop's own, with the loop's context. Once.
  void start();
  // One look at the projects: starts due projects that are not running, the earliest slot first
  // (interval schedules count as the earliest, ties by the order of the projects), while the
  // run limits leave room; a project whose server is full lets the next one pass. When nothing
  // runs and nothing is due, maybe the archive check.
  // `mayCheck` false: due runs only, no archive check (the loop's look right after a run ends).
  void tick(const Time& now, bool mayCheck = true);
  // The runs service's onDone: counts the outcome, wakes the loop for its next look and sends the
  // message the outcome calls for.
  void afterRun(const store::Project& p, bool scheduled);
  // The run history the schedule rules are given for a project: counted from its last success,
  // or from its creation when that is later (a slot before creation is never caught up); the
  // start of its last run; its consecutive failures.
  schedule::State state(const store::Project& p) const;
  // Sends `text` (HTML, outside text escaped, short enough to fit behind kMessagePrefix) to the
  // configured chat in the background. Never fails; see the header comment.
  void send(const std::string& text);
  TelegramSetup telegram() const;

  // The current time by the loop's clock.
  Time now() const { return opts_.now(); }
  const std::shared_ptr<store::Store>& store() const { return st_; }
  const std::shared_ptr<secret::Store>& secrets() const { return secrets_; }
  // A client for `token` that talks to the Bot API at the loop's address (Options::tgBaseURL).
  notify::Telegram telegramClient(std::string token) const {
    notify::Telegram client;
    client.Token = std::move(token);
    client.BaseURL = opts_.tgBaseURL;
    return client;
  }

  // Waits until no message and no check is in flight, or until `ctx` ends (its error then).
  Result<void> waitIdle(const Context& ctx);
  // Cancels everything the loop started, joins its threads; later calls do nothing more.
  void stop();

 private:
  struct Task {
    std::jthread thread;
    bool done = false;
  };
  // Runs `fn` on a thread of the loop; false (and `fn` not run) once stopping.
  bool spawn(std::function<void()> fn);
  void maybeCheckArchive(const Time& now);
  void runCheck(const Time& startedAt);
  void changed();
  // Waits `d`, or less when a run ends meanwhile (`woken` then true); false once `ctx` ends.
  bool pause(const Context& ctx, Context::Clock::duration d, bool& woken);

  std::shared_ptr<store::Store> st_;
  std::shared_ptr<secret::Store> secrets_;
  Runs runs_;
  Archive archive_;
  Options opts_;
  Context ctx_;  // below the root; stop() cancels it

  mutable std::mutex mu_;
  std::condition_variable taskEnded_;
  std::map<std::string, int> failures_;  // consecutive unsuccessful runs per project ID
  bool checking_ = false;                // a check started by the loop is in flight
  Time checkRetryAt_;                    // a check that could not run: not again before this
  std::function<void()> onChange_;
  std::function<void(const Outcome&)> onOutcome_;
  bool stopping_ = false;
  bool wake_ = false;  // a run ended: the loop looks again without waiting out its period
  std::condition_variable wakeCv_;
  std::list<Task> tasks_;  // messages and checks; finished ones are joined at the next spawn
  std::jthread loop_;
};

// Telegram failures as the user reads them: no answer from Telegram at all is "tg.network";
// every other error is returned unchanged (the Bot API's own description, say).
Error friendlyTG(const Error& err);

}  // namespace qv::app
