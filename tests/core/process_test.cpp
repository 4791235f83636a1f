#include "core/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "core/file.h"
#include "support/env.h"
#include "support/temp_dir.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Run {
  Result<ProcessOutcome> res;
  std::vector<std::string> out, err;
};

Run sh(const Context& ctx, const std::string& script, std::vector<std::string> env = {},
       std::string dir = {}) {
  Run r;
  Command cmd{{"/bin/sh", "-c", script}, env.empty() ? currentEnvironment() : env, dir};
  r.res = runProcess(
      ctx, cmd, [&](std::string_view l) { r.out.emplace_back(l); },
      [&](std::string_view l) { r.err.emplace_back(l); });
  return r;
}

TEST(Process, LinesOfBothStreamsExitStatusAndStderrHead) {
  // Standard error is written first and in bulk: a runner that read the streams one after the
  // other would deadlock here.
  auto r = sh(Context::background(),
              "printf 'one\\r\\ntwo\\n\\nlast' ; "
              "i=0; while [ $i -lt 3000 ]; do echo \"error line $i with some padding text\" >&2; "
              "i=$((i+1)); done; echo after; exit 3");
  ASSERT_TRUE(r.res) << r.res.error().text();
  EXPECT_EQ(r.out, (std::vector<std::string>{"one", "two", "", "lastafter"}));
  EXPECT_EQ(r.res->Code, 3);
  EXPECT_EQ(r.err.size(), 3000u);
  EXPECT_EQ(r.err.back(), "error line 2999 with some padding text");
  EXPECT_EQ(r.res->StderrHead.size(), kMaxStderrHead);
  EXPECT_TRUE(r.res->StderrHead.starts_with("error line 0 with"));

  const Error e = exitError(*r.res);
  EXPECT_EQ(e.text(), "exit status 3");
  ASSERT_NE(as<ExitStatus>(e), nullptr);
  EXPECT_EQ(as<ExitStatus>(e)->Code, 3);
}

TEST(Process, ExplicitEnvironmentFolderNoInputNoInheritedDescriptors) {
  testing::TempDir tmp;
  // A descriptor of ours without close-on-exec must still not reach the child.
  const int leak = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leak, 3);
  auto r = sh(Context::background(),
              "env | sort; pwd; cat; ls /proc/self/fd | tr '\\n' ' '",
              {"PATH=/usr/bin:/bin", "ONLY=this"}, tmp.path());
  ::close(leak);
  ASSERT_TRUE(r.res) << r.res.error().text();
  ASSERT_EQ(r.res->Code, 0);
  std::set<std::string> lines(r.out.begin(), r.out.end());
  EXPECT_TRUE(lines.count("ONLY=this"));
  EXPECT_FALSE(lines.count("HOME=" + std::string(getenv("HOME") ? getenv("HOME") : "")));
  EXPECT_TRUE(lines.count(tmp.path()));
  // ls sees 0, 1, 2 and the folder it reads; nothing of ours.
  EXPECT_EQ(r.out.back(), "0 1 2 3 ");
}

TEST(Process, EnvironmentMergeDropsThenLaterWins) {
  auto env = mergeEnvironment({"A=1", "RESTIC_X=secret", "B=2", "PATH=/bin"},
                              [](std::string_view n) { return n.starts_with("RESTIC_"); },
                              {"B=3", "C=4", "C=5"});
  EXPECT_EQ(env, (std::vector<std::string>{"A=1", "B=3", "PATH=/bin", "C=5"}));
}

TEST(Process, CancelKillsTheWholeGroupPromptly) {
  Context ctx = Context::background().withCancel();
  std::jthread canceller([&] {
    std::this_thread::sleep_for(300ms);
    ctx.cancel();
  });
  const auto t0 = Clock::now();
  // The grandchild holds standard output too; only a group kill ends it before the 5 s limit.
  auto r = sh(ctx, "sleep 30 & echo started; sleep 30");
  const auto took = Clock::now() - t0;
  ASSERT_FALSE(r.res);
  EXPECT_TRUE(is(r.res.error(), ErrCanceled));
  EXPECT_LT(took, 3s);
  EXPECT_EQ(r.out, std::vector<std::string>{"started"});
}

// With a grace period a cancelled child is interrupted first and may clean up; one that ignores
// the interrupt is killed when the grace is over.
TEST(Process, GraceLetsAnInterruptedChildCleanUpThenKills) {
  testing::TempDir dir;
  const std::string marker = dir / "cleaned";
  struct Case {
    const char* what;
    std::string script;
    bool cleaned;
  };
  for (const Case& c : {Case{"cleans up", "trap 'echo > " + marker + "; exit 130' INT; echo started; "
                                          "while :; do sleep 0.05; done",
                             true},
                        Case{"ignores the interrupt", "trap '' INT; echo started; sleep 30", false}}) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(marker);
    Context ctx = Context::background().withCancel();
    Command cmd{{"/bin/sh", "-c", c.script}, currentEnvironment(), "", 500ms};
    std::jthread canceller;
    const auto t0 = Clock::now();
    auto r = runProcess(ctx, cmd, [&](std::string_view l) {
      if (l == "started") canceller = std::jthread([&ctx] { ctx.cancel(); });
    });
    const auto took = Clock::now() - t0;
    ASSERT_FALSE(r);
    EXPECT_TRUE(is(r.error(), ErrCanceled));
    EXPECT_EQ(std::filesystem::exists(marker), c.cleaned);
    EXPECT_LT(took, 4s);
  }
}

TEST(Process, GrandchildHoldingThePipesCannotStallTheCaller) {
  testing::TempDir tmp;
  const std::string pidFile = tmp / "pid";
  const auto t0 = Clock::now();
  // setsid puts the grandchild outside the child's group, as a daemonising helper would.
  auto r = sh(Context::background(),
              "setsid sh -c 'echo $$ > " + pidFile + "; exec sleep 30' & "
              "while [ ! -s " + pidFile + " ]; do sleep 0.05; done; echo done");
  const auto took = Clock::now() - t0;
  std::ifstream in(pidFile);
  pid_t gc = 0;
  in >> gc;
  if (gc > 0) ::kill(gc, SIGKILL);
  ASSERT_TRUE(r.res) << r.res.error().text();
  EXPECT_EQ(r.res->Code, 0);
  EXPECT_EQ(r.out, std::vector<std::string>{"done"});
  EXPECT_GE(took, 4s);
  EXPECT_LT(took, 10s);
}

TEST(Process, OverlongOutputLineFailsTheRun) {
  // 17 MB in one line, then a normal line and a successful exit.
  auto r = sh(Context::background(), "head -c 17000000 /dev/zero | tr '\\0' a; echo; echo end");
  ASSERT_FALSE(r.res);
  EXPECT_TRUE(is(r.res.error(), ErrLineTooLong));
  EXPECT_TRUE(r.out.empty());
}

TEST(Process, StartFailureAndSignalDeath) {
  auto bad = runProcess(Context::background(), {{"/nonexistent/prog"}, {}, {}}, {});
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().text().find("/nonexistent/prog"), std::string::npos);

  auto r = sh(Context::background(), "kill -9 $$");
  ASSERT_TRUE(r.res);
  EXPECT_EQ(r.res->Code, -1);
  EXPECT_EQ(r.res->Signal, SIGKILL);
  EXPECT_EQ(exitError(*r.res).text(), "signal: killed");
}

// Whether process `pid` is gone: no longer there, or a zombie nobody reaps.
bool gone(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return true;
  const size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// A program killed with SIGKILL cannot stop its children: the kernel sends each the signal its
// start asked for (restic gets SIGINT, to remove its lock), or none.
// Ends every child of this process (those of a killed program come to it as their subreaper)
// within `limit`; false when one is still there then.
bool reapAll(std::chrono::milliseconds limit) {
  for (auto until = Clock::now() + limit; Clock::now() < until; std::this_thread::sleep_for(20ms)) {
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    if (::waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD) return true;
  }
  return false;
}

TEST(Process, AKilledProgramsChildGetsItsSignal) {
  struct Case {
    const char* what;
    int signal;
    bool writes;   // the child writes to its standard output on its way out
    bool keeper;   // Command::KeepOutputDrained
    std::string got;  // what the child wrote on the signal; "" when it cannot or gets none
    bool ends;
    std::string cleanUp = "";  // what the child does on SIGINT before it says so
  };
  // Orphans come to this process, so the test sees the keeper end too.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  for (const Case& c : {Case{"interrupted", SIGINT, false, false, "INT", true},
                        Case{"terminated", SIGTERM, false, false, "TERM", true},
                        Case{"killed", SIGKILL, false, false, "", true},
                        Case{"none asked for", 0, false, false, "", false},
                        // Its "cleaning up" line into the dead program's pipe ends it by SIGPIPE
                        // before it has cleaned up, unless a keeper drains the pipe.
                        Case{"interrupted, writes on its way out", SIGINT, true, false, "", true},
                        Case{"interrupted, writes on its way out, kept", SIGINT, true, true, "INT", true},
                        // The keeper stops a child, and what it started, that outstays its grace.
                        Case{"kept, outstays its grace", SIGINT, true, true, "", true, "sleep 30; "}}) {
    SCOPED_TRACE(c.what);
    testing::TempDir dir;
    const std::string pidFile = dir / "pid", gotFile = dir / "got";
    const std::string say = c.writes ? "echo cleaning up; " : "";
    const std::string script = "trap '" + say + c.cleanUp + "echo INT > " + gotFile + "; exit 0' INT; trap 'echo TERM > " +
                               gotFile + "; exit 0' TERM; echo $$ > " + pidFile + "; while :; do sleep 0.05; done";
    Command cmd{{"/bin/sh", "-c", script}, currentEnvironment(), "", 300ms, c.signal};
    cmd.KeepOutputDrained = c.keeper;
    // The program: a process of its own that runs the child through runProcess, as ours does.
    const pid_t program = ::fork();
    ASSERT_GE(program, 0);
    if (program == 0) {
      (void)runProcess(Context::background(), cmd, {});
      ::_exit(0);
    }
    pid_t child = 0;
    for (auto until = Clock::now() + 10s; child == 0 && Clock::now() < until;) {
      std::ifstream in(pidFile);
      if (!(in >> child)) child = 0;
      if (child == 0) std::this_thread::sleep_for(20ms);
    }
    ::kill(program, SIGKILL);
    ::waitpid(program, nullptr, 0);
    ASSERT_GT(child, 0) << "the child never started";
    const auto until = Clock::now() + (c.ends ? 5s : 1s);
    while (!gone(child) && Clock::now() < until) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(gone(child), c.ends);
    if (!gone(child)) ::kill(-child, SIGKILL);
    EXPECT_TRUE(reapAll(5s)) << "a child or a keeper is left";
    std::string got = readFile(gotFile).value_or("");
    if (!got.empty() && got.back() == '\n') got.pop_back();
    EXPECT_EQ(got, c.got);
  }
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

// While the program lives, a kept child runs as any other, and its keeper ends with it.
TEST(Process, AKeptChildRunsAsAnyOtherAndLeavesNoKeeper) {
  Command cmd{{"/bin/sh", "-c", "echo out; echo err >&2; exit 3"}, currentEnvironment(), ""};
  cmd.KeepOutputDrained = true;
  std::vector<std::string> out, err;
  auto r = runProcess(
      Context::background(), cmd, [&](std::string_view l) { out.emplace_back(l); },
      [&](std::string_view l) { err.emplace_back(l); });
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->Code, 3);
  EXPECT_EQ(out, std::vector<std::string>{"out"});
  EXPECT_EQ(err, std::vector<std::string>{"err"});
  errno = 0;
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(Process, LookPathFindsExecutablesOnly) {
  EXPECT_EQ(lookPath("sh").empty(), false);
  EXPECT_EQ(lookPath("qv-no-such-program-here"), "");

  // A program in the current folder is never picked through an empty or relative PATH entry.
  testing::TempDir dir;
  ASSERT_TRUE(writeFileAtomic(dir / "qv-planted", "#!/bin/sh\n", 0755));
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  {
    testing::ScopedEnv path("PATH", ":.:/usr/bin");
    EXPECT_EQ(lookPath("qv-planted"), "");
  }
  {
    testing::ScopedEnv path("PATH", (dir.path() + ":/usr/bin").c_str());
    EXPECT_EQ(lookPath("qv-planted"), dir / "qv-planted");
  }
  std::filesystem::current_path(cwd);
}

}  // namespace
}  // namespace qv
