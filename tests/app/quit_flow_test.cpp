// The tray's texts and the guarded quit, without a window: the hooks record what the flow asked
// of the shell and the runs.
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/quit_flow.h"
#include "app/tray.h"
#include "i18n/catalog.h"
#include "support/tz.h"

namespace qv::app {
namespace {

using namespace std::chrono_literals;

// Checks the texts of the tray menu and the order in which the quit flow calls its hooks. Shell
// supplies those hooks and appends each call to one log, which most tests compare as a whole, so
// an extra or missing call fails them too. With a backup running, a request leads to a question
// whose answer the test gives by hand, or straight to cancel and quit when there is no way to ask.
// Tests that go through the cancel step call join() before they read the log.
TEST(TrayLabels, StatusLineInEachLanguage) {
  qv::testing::ScopedTZ tz("Europe/Berlin");
  // 2026-03-04 23:30 UTC is 00:30 on the 5th in Berlin.
  const Time late = Time::fixed(1772667000LL * 1'000'000'000, 0);
  // One day after late, so 06.03 00:30 in Berlin. The case with p at later and q at late expects
  // 05.03: the earliest time wins, not the first key of the map.
  const Time later = late + 24h;
  struct Case {
    const char* lang;
    std::vector<std::string> running;
    size_t waiting;
    std::map<std::string, Time> next;
    const char* status;
  };
  // A single running backup is shown by name, several as a count. Waiting ones alone still count
  // as backing up, with 0 running. The next time shows up only when nothing runs or waits, which
  // is why the first cases pass one and expect no trace of it.
  for (const Case& c : {
           Case{"en", {"a_b"}, 0, {{"p", late}}, "Backing up: a_b"},
           Case{"en", {"a", "b"}, 0, {{"p", late}}, "Backing up: 2, waiting: 0"},
           Case{"en", {"a"}, 7, {{"p", late}}, "Backing up: a, waiting: 7"},
           Case{"en", {}, 2, {{"p", late}}, "Backing up: 0, waiting: 2"},
           Case{"en", {}, 0, {{"p", later}, {"q", late}}, "Next backup: 05.03 00:30"},
           Case{"en", {}, 0, {}, "No backups running"},
           Case{"ru", {"Сайт"}, 0, {}, "Идёт бэкап: Сайт"},
           Case{"ru", {"Сайт"}, 2, {}, "Идёт бэкап: Сайт, ждут: 2"},
           Case{"ru", {"a", "b", "c"}, 5, {}, "Бэкапы: идут 3, ждут 5"},
           Case{"ru", {}, 0, {{"p", later}}, "Следующий бэкап: 06.03 00:30"},
           Case{"ru", {}, 0, {}, "Бэкапы не идут"},
       }) {
    SCOPED_TRACE(c.status);
    ASSERT_TRUE(i18n::setLang(c.lang));
    const TrayLabels l = trayLabels(c.running, c.waiting, c.next);
    EXPECT_EQ(l.status, c.status);
    // The key carries the language as well as the text, for example "en|No backups running", so a
    // change of either gives a different key.
    EXPECT_EQ(l.key, std::string(c.lang) + "|" + c.status);
    EXPECT_EQ(l.quit, std::string(c.lang) == "en" ? "Quit Quorvel" : "Выйти из Quorvel");
  }
  // The last case leaves Russian set, and the language belongs to the process rather than to this
  // test.
  i18n::setLang("en");
}

// What the flow did, in order.
struct Shell {
  // Guards calls and running. The answer is stored without it, so a test may call it only after
  // request() has returned.
  std::mutex mu;
  std::vector<std::string> calls;
  // One backup runs by default, so a quit is guarded unless the test clears this list.
  std::vector<std::string> running = {"p1"};
  std::function<void(bool)> answer;
  // Atomic because tests read it without taking the mutex.
  std::atomic<int> quits{0};
  bool cancelHangs = false;

  void note(const std::string& what) {
    std::lock_guard lock(mu);
    calls.push_back(what);
  }
  // Returns a copy made under the lock, so the caller can compare it while hooks may still add
  // calls.
  std::vector<std::string> log() {
    std::lock_guard lock(mu);
    return calls;
  }
  // The hooks capture this, so the Shell must outlive the flow. Each test declares it first, which
  // makes it the last to be destroyed.
  QuitFlow::Hooks hooks(bool withWindow = true) {
    QuitFlow::Hooks h{
        .running = [this] {
          std::lock_guard lock(mu);
          return running;
        },
        .ask = {},
        .present = [this] { note("present"); },
        .dismiss = [this] { note("dismiss"); },
        .cancelAll = [this](const Context& ctx) {
          note("cancel");
          // Plays a run that ignores the cancel: the loop ends only when ctx is done. The mutex is
          // not held here, so log() and the running hook stay usable meanwhile.
          if (cancelHangs) {
            while (!ctx.done()) std::this_thread::sleep_for(5ms);
          }
          std::lock_guard lock(mu);
          running.clear();
        },
        .quit = [this] {
          note("quit");
          ++quits;
        }};
    if (withWindow) {
      // A new question replaces the stored answer, so answer belongs to the latest ask.
      h.ask = [this](std::function<void(bool)> a) {
        note("ask");
        answer = std::move(a);
      };
    }
    return h;
  }
};

// There is no join() here: the quit has to happen inside request() itself.
TEST(QuitFlow, NothingRunningQuitsAtOnceWithoutAsking) {
  Shell shell;
  shell.running.clear();
  QuitFlow flow(Context::background(), shell.hooks());
  flow.request();
  EXPECT_EQ(shell.log(), (std::vector<std::string>{"quit"}));
  EXPECT_TRUE(flow.quitting());
  EXPECT_TRUE(flow.shouldQuit());
}

TEST(QuitFlow, DontQuitKeepsTheBackupAndOneQuestionAtATime) {
  Shell shell;
  QuitFlow flow(Context::background(), shell.hooks());
  flow.request();
  flow.request();  // a second --quit while asking
  EXPECT_FALSE(flow.shouldQuit());  // a quit from outside turns into the question too
  // One ask, then one present for the second request() and one for shouldQuit(): both bring the
  // open question forward instead of asking again.
  EXPECT_EQ(shell.log(), (std::vector<std::string>{"ask", "present", "present"}));
  shell.answer(false);
  flow.join();
  EXPECT_FALSE(flow.quitting());
  EXPECT_EQ(shell.quits, 0);
  // Asked again after the answer, it is a new question.
  flow.request();
  EXPECT_EQ(shell.log().back(), "ask");
}

TEST(QuitFlow, StopAndQuitCancelsFirstThenQuitsAndTheShellLetsItThrough) {
  Shell shell;
  QuitFlow flow(Context::background(), shell.hooks());
  flow.request();
  shell.answer(true);
  flow.join();
  // No dismiss is logged, because the answer itself closed the question.
  EXPECT_EQ(shell.log(), (std::vector<std::string>{"ask", "cancel", "quit"}));
  EXPECT_TRUE(flow.quitting());
  EXPECT_TRUE(flow.shouldQuit());
}

TEST(QuitFlow, SignalsNeverAskAndCloseAnOpenQuestion) {
  for (const bool asking : {false, true}) {
    SCOPED_TRACE(asking ? "while the question is open" : "no question");
    Shell shell;
    QuitFlow flow(Context::background(), shell.hooks());
    if (asking) flow.request();
    flow.stopAndQuit();
    flow.stopAndQuit();  // a second signal changes nothing
    flow.join();
    std::vector<std::string> want = {"cancel", "quit"};
    // With a question open the expected order becomes ask, dismiss, cancel, quit.
    if (asking) want.insert(want.begin(), {"ask", "dismiss"});
    EXPECT_EQ(shell.log(), want);
    EXPECT_EQ(shell.quits, 1);
  }
}

TEST(QuitFlow, RunsThatDoNotEndInTimeDoNotStopTheQuit) {
  Shell shell;
  shell.cancelHangs = true;
  // The last argument limits the wait for runs to 100 ms. The test allows 5 s in total, so a slow
  // machine does not fail it.
  QuitFlow flow(Context::background(), shell.hooks(), 100ms);
  const auto before = std::chrono::steady_clock::now();
  flow.stopAndQuit();
  flow.join();
  EXPECT_EQ(shell.quits, 1);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
}

TEST(QuitFlow, WithoutAWindowARequestStopsAndQuits) {
  Shell shell;
  // The ask hook stays empty, so although p1 runs, the request takes the same path as a signal.
  QuitFlow flow(Context::background(), shell.hooks(/*withWindow=*/false));
  flow.request();
  flow.join();
  EXPECT_EQ(shell.log(), (std::vector<std::string>{"cancel", "quit"}));
}

TEST(QuitFlow, BeforeQuitLetsAnUpdateRestartThroughAndItsUndoTakesThatBack) {
  Shell shell;
  QuitFlow flow(Context::background(), shell.hooks());
  auto undo = flow.beforeQuit();
  EXPECT_TRUE(flow.shouldQuit());
  undo();
  EXPECT_FALSE(flow.shouldQuit());  // a backup runs: asks again
  // The single ask comes from the second shouldQuit(). The first one, before undo(), was let
  // through without calling a hook.
  EXPECT_EQ(shell.log(), (std::vector<std::string>{"ask"}));
}

}  // namespace
}  // namespace qv::app
