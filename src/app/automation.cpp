#include "app/automation.h"

#include <algorithm>

#include "backup/backup.h"
#include "core/strings.h"
#include "i18n/catalog.h"

namespace qv::app {

namespace {

// A diagnostic line "prefix: text"; the Telegram client's errors already carry the prefix.
std::string logText(std::string_view prefix, const Error& err) {
  const std::string& t = err.text();
  if (t.starts_with(std::string(prefix) + ": ")) return t;
  return std::string(prefix) + ": " + t;
}

size_t roomLeft(size_t used) {
  return used < notify::kMaxMessage ? notify::kMaxMessage - used : 0;
}

// The length of a whole message (prefix included) as far as the limit is concerned. Mark-up and
// entities count with their raw length, which is never less than what Telegram counts.
size_t messageLength(std::string_view text) {
  return notify::textLength(kMessagePrefix) + notify::textLength(text);
}

// The message for a finished run, empty when the outcome and the options call for none.
std::string runMessage(const store::Project& p, bool scheduled, const store::Telegram& tg) {
  const store::RunInfo& run = *p.LastRun;
  const bool isOK = run.Status == store::RunStatus::OK, isWarn = run.Status == store::RunStatus::Warning,
             isError = run.Status == store::RunStatus::Error;
  if (isOK && !tg.NotifyOK) return {};
  if (isWarn && !tg.NotifyOK && !tg.NotifyWarn) return {};
  if (!isOK && !isWarn && !isError) return {};  // "canceled" and the like

  std::string details;
  if (!isError) {
    details = i18n::T(
        "notify.details",
        {run.Files, backup::FormatBytes(run.Size), backup::FormatBytes(run.DBSize),
         backup::FormatBytes(run.Archived), backup::FormatDuration(run.Finished - run.Started)});
  }
  const std::string origin = i18n::T(scheduled ? "notify.scheduled" : "notify.manual");
  auto compose = [&](std::string_view name, std::string_view message) {
    std::string head;
    if (isOK) {
      head = i18n::T("notify.ok", {notify::Escape(name)});
    } else if (isWarn) {
      head = i18n::T("notify.warn", {notify::Escape(name), run.Warnings});
    } else {
      head = i18n::T("notify.error", {notify::Escape(name)}) + "\n" + notify::Escape(message);
    }
    return std::string(trimAscii(head + "\n" + details + "\n<i>" + origin + "</i>"));
  };
  // Telegram refuses a text over its limit, and the name and the run's message (up to the whole
  // tail of a failure's output) can be long: cut them before escaping, the name first, so that
  // the message always fits.
  size_t room = roomLeft(messageLength(compose("", "")));
  const std::string name = notify::fitText(p.Name, room);
  room -= notify::textLength(name);
  const std::string message = isError ? notify::fitText(run.Message, room) : std::string();
  return compose(name, message);
}

std::string checkMessage(std::string_view problem) {
  const size_t room = roomLeft(messageLength(i18n::T("notify.checkFailed", {""})));
  return i18n::T("notify.checkFailed", {notify::Escape(notify::fitText(problem, room))});
}

}  // namespace

Automation::Runs Automation::runsOf(const std::shared_ptr<ProjectService>& projects) {
  std::weak_ptr<ProjectService> weak = projects;
  return Runs{
      .running =
          [weak] {
            auto p = weak.lock();
            return p ? p->Running() : std::vector<std::string>{};
          },
      .startBackup = [weak](const std::string& id, bool scheduled) -> Result<void> {
        auto p = weak.lock();
        if (!p) return fail(i18n::Errorf("bridge.shuttingDown"));
        return p->startBackup(id, scheduled);
      },
  };
}

Automation::Archive Automation::archiveOf(const std::shared_ptr<ArchiveService>& archive) {
  std::weak_ptr<ArchiveService> weak = archive;
  return Archive{
      .info = [weak]() -> Result<ArchiveInfo> {
        auto a = weak.lock();
        if (!a) return fail(i18n::Errorf("bridge.shuttingDown"));
        return a->Info();
      },
      .check = [weak](const Context& ctx) -> Result<store::CheckInfo> {
        auto a = weak.lock();
        if (!a) return fail(i18n::Errorf("bridge.shuttingDown"));
        return a->Check(ctx);
      },
  };
}

Automation::Automation(const Context& root, std::shared_ptr<store::Store> st,
                       std::shared_ptr<secret::Store> secrets, Runs runs, Archive archive,
                       Options options)
    : st_(std::move(st)),
      secrets_(std::move(secrets)),
      runs_(std::move(runs)),
      archive_(std::move(archive)),
      opts_(std::move(options)),
      ctx_(root.withCancel()) {}

Automation::~Automation() {
  stop();
}

void Automation::setOnChange(std::function<void()> fn) {
  std::lock_guard lk(mu_);
  onChange_ = std::move(fn);
}

void Automation::setOnOutcome(std::function<void(const Outcome&)> fn) {
  std::lock_guard lk(mu_);
  onOutcome_ = std::move(fn);
}

void Automation::changed() {
  std::function<void()> fn;
  {
    std::lock_guard lk(mu_);
    fn = onChange_;
  }
  if (fn) fn();
}

void Automation::Run(const Context& ctx) {
  const Context c = ctx.withCancel();
  auto reg = ctx_.onCancel([c] { c.cancel(); });
  if (!sleepFor(c, opts_.firstTick)) return;
  bool woken = false;
  for (;;) {
    // A look after a run's end only starts the next due runs; the archive check keeps to the
    // period, so it never starts the moment a backup ends.
    tick(now(), !woken);
    if (!pause(c, opts_.period, woken)) return;
  }
}

bool Automation::pause(const Context& ctx, Context::Clock::duration d, bool& woken) {
  const Context until = ctx.withTimeout(d);
  {
    std::unique_lock lk(mu_);
    (void)waitUntil(until, lk, wakeCv_, [this] { return wake_; });
    woken = wake_;
    wake_ = false;
  }
  until.cancel();
  return !ctx.done();
}

void Automation::start() {
  std::lock_guard lk(mu_);
  if (stopping_ || loop_.joinable()) return;
  loop_ = std::jthread([this] { Run(ctx_); });
}

void Automation::tick(const Time& now, bool mayCheck) {
  if (ctx_.done()) return;
  const std::vector<std::string> running = runs_.running();
  const std::vector<store::Project> projects = st_->Projects();
  const store::RunLimits limits = store::runLimits(st_->Settings());

  std::map<std::string, int> perServer;  // runs in progress per server ID
  for (const auto& id : running) {
    auto p = std::ranges::find(projects, id, &store::Project::ID);
    if (p != projects.end()) ++perServer[p->ServerID];
  }
  int total = static_cast<int>(running.size());

  struct Due {
    const store::Project* p;
    Time slot;  // zero for interval schedules: they count as the earliest
  };
  std::vector<Due> due;
  for (const auto& p : projects) {
    if (std::ranges::find(running, p.ID) != running.end()) continue;
    if (p.Schedule.Due(now, state(p))) due.push_back({&p, p.Schedule.LastSlot(now)});
  }
  if (due.empty()) {
    if (running.empty() && mayCheck) maybeCheckArchive(now);
    return;
  }
  std::ranges::stable_sort(due, [](const Due& a, const Due& b) { return a.slot < b.slot; });
  for (const Due& d : due) {
    if (total >= limits.total) break;
    int& onServer = perServer[d.p->ServerID];
    if (onServer >= limits.perServer) continue;
    // A refused start leaves the project's last run as it was, so it is due again at the next
    // look. No room means a run started elsewhere meanwhile (a manual one, or the "back up all"
    // queue's): not worth a log line, and the next end wakes the loop.
    auto r = runs_.startBackup(d.p->ID, true);
    if (r) {
      ++total;
      ++onServer;
    } else if (!is(r.error(), ErrNoRoom)) {
      opts_.log(logText("scheduler", r.error()));
    }
  }
}

schedule::State Automation::state(const store::Project& p) const {
  schedule::State s;
  s.LastSuccess = p.LastSuccess < p.Created ? p.Created : p.LastSuccess;
  if (p.LastRun) s.LastAttempt = p.LastRun->Started;
  std::lock_guard lk(mu_);
  if (auto it = failures_.find(p.ID); it != failures_.end()) s.Attempts = it->second;
  return s;
}

void Automation::afterRun(const store::Project& p, bool scheduled) {
  if (!p.LastRun) return;
  const store::RunStatus status = p.LastRun->Status;
  {
    std::lock_guard lk(mu_);
    if (status == store::RunStatus::OK || status == store::RunStatus::Warning) {
      failures_[p.ID] = 0;
    } else {
      ++failures_[p.ID];
    }
    wake_ = true;
  }
  wakeCv_.notify_all();
  changed();
  std::function<void(const Outcome&)> outcome;
  {
    std::lock_guard lk(mu_);
    outcome = onOutcome_;
  }
  if (outcome) {
    // A warning's message only counts the warnings, which the title says already.
    outcome(Outcome::backup(p.ID, p.Name, std::string(json::nameOf(status)),
                            status == store::RunStatus::Error ? p.LastRun->Message : std::string(),
                            p.LastRun->Warnings, scheduled));
  }
  const std::string text = runMessage(p, scheduled, st_->Settings().Telegram);
  if (!text.empty()) send(text);
}

Automation::TelegramSetup Automation::telegram() const {
  TelegramSetup out{.settings = st_->Settings().Telegram,
                    .client = fail(i18n::Errorf("tg.notConfigured"))};
  auto token = secrets_->Get(kBotSecret);
  // A read that fails says nothing more useful to the user than "not connected"; an empty value
  // is a cleared secret.
  if (!token || trimAscii(*token).empty()) return out;
  notify::Telegram client;
  client.Token = std::move(*token);
  client.BaseURL = opts_.tgBaseURL;
  out.client = std::move(client);
  return out;
}

void Automation::send(const std::string& text) {
  if (ctx_.done()) return;
  TelegramSetup tg = telegram();
  if (!tg.client || tg.settings.ChatID == 0) return;
  spawn([this, client = std::move(*tg.client), chat = tg.settings.ChatID,
         message = std::string(kMessagePrefix) + text] {
    const Context c = ctx_.withTimeout(opts_.sendTimeout);
    auto r = client.Send(c, chat, message);
    c.cancel();
    if (!r) opts_.log(logText("telegram", r.error()));
  });
}

void Automation::maybeCheckArchive(const Time& now) {
  if (!archive_.info || !archive_.check) return;
  auto info = archive_.info();
  if (!info || !info->Exists || !info->HasPassword) return;
  if (info->LastCheck && now - info->LastCheck->At < kCheckEvery) return;
  {
    std::lock_guard lk(mu_);
    if (checking_ || now < checkRetryAt_) return;
    checking_ = true;
  }
  if (!spawn([this, now] { runCheck(now); })) {
    std::lock_guard lk(mu_);
    checking_ = false;
  }
}

void Automation::runCheck(const Time& startedAt) {
  const Context c = ctx_.withTimeout(opts_.checkTimeout);
  auto r = archive_.check(c);
  c.cancel();
  // Quitting cancelled it: nothing to report, and the program is going anyway.
  const bool quit = !r && ctx_.done();
  std::optional<std::string> problem;
  if (!r) {
    problem = r.error().text();
  } else if (r->Status != store::CheckStatus::OK) {
    problem = r->Message;
  }
  {
    std::lock_guard lk(mu_);
    checking_ = false;
    // A check that could not run recorded nothing, so the archive still looks due: without this
    // pause every idle tick would start another one, each with its message.
    checkRetryAt_ = r ? Time() : startedAt + kCheckRetry;
  }
  if (quit) return;
  if (problem) send(checkMessage(*problem));
  changed();
}

bool Automation::spawn(std::function<void()> fn) {
  std::list<Task> finished;  // joined below, after the lock
  std::lock_guard lk(mu_);
  if (stopping_) return false;
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    auto next = std::next(it);
    if (it->done) finished.splice(finished.end(), tasks_, it);
    it = next;
  }
  Task& t = tasks_.emplace_back();
  t.thread = std::jthread([this, &t, fn = std::move(fn)] {
    fn();
    {
      std::lock_guard done(mu_);
      t.done = true;
    }
    taskEnded_.notify_all();
  });
  return true;
}

Result<void> Automation::waitIdle(const Context& ctx) {
  std::unique_lock lk(mu_);
  return waitUntil(ctx, lk, taskEnded_, [this] {
    return std::all_of(tasks_.begin(), tasks_.end(), [](const Task& t) { return t.done; });
  });
}

void Automation::stop() {
  ctx_.cancel();
  std::list<Task> all;
  std::jthread loop;
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
    all.swap(tasks_);
    loop = std::move(loop_);
  }
  taskEnded_.notify_all();
  all.clear();
  if (loop.joinable()) loop.join();
}

Error friendlyTG(const Error& err) {
  if (as<notify::NetError>(err) != nullptr) return i18n::Errorf("tg.network");
  return err;
}

}  // namespace qv::app
