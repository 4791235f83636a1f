// What a server can make us keep and how long it can keep us waiting, against the real sshd: the
// caps of Run on both outputs, and the stall limit of every command.
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "i18n/catalog.h"
#include "peers/sshd.h"
#include "sshx/remote.h"
#include "sshx/ssh_fixture.h"
#include "support/catalog.h"

namespace qv::sshx {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using qv::testing::keyOf;

// Reads everything, so only the server decides when the stream ends.
Result<void> readAll(OutputReader& r, std::string* into = nullptr) {
  char buf[16 * 1024];
  for (;;) {
    auto n = r.read(buf, sizeof buf);
    if (!n) return fail(n.error());
    if (*n == 0) return ok();
    if (into != nullptr) into->append(buf, *n);
  }
}

bool remoteRuns(const std::string& pattern) {
  return peers::runCommand({"pgrep", "-u", peers::Sshd::kUser, "-f", pattern}).status == 0;
}

// Whether no process of the test user matches `pattern` within a few seconds.
bool remoteGone(const std::string& pattern) {
  for (int i = 0; i < 50; ++i) {
    if (!remoteRuns(pattern)) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

TEST_F(SshTest, RunKeepsAtMostItsCapsOfBothOutputs) {
  auto c = ready();
  ASSERT_TRUE(c);
  struct Case {
    std::string what;
    std::string command;
    RunCaps caps;
    std::string key;  // empty: succeeds
    size_t outSize = 0;
  };
  const std::vector<Case> cases = {
      {"output exactly at the cap", "head -c 2000 /dev/zero", {.out = 2000, .err = 10}, "", 2000},
      {"one byte past the output cap", "head -c 2001 /dev/zero", {.out = 2000, .err = 10}, "ssh.outputTooLarge"},
      {"endless output, default caps", "cat /dev/zero", {}, "ssh.outputTooLarge"},
      {"errors exactly at the cap", "head -c 4096 /dev/zero >&2", {.out = 10, .err = 4096}, "", 0},
      {"endless errors and no output", "cat /dev/zero >&2", {}, "ssh.errTooLarge"},
      {"a cap of 0 and nothing printed", "true", {.out = 0, .err = 0}, "", 0},
      {"a cap of 0 is no output at all", "echo x", {.out = 0, .err = 0}, "ssh.outputTooLarge"},
      {"a cap of 0 is no errors at all", "echo x >&2", {.out = 0, .err = 0}, "ssh.errTooLarge"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const auto start = Clock::now();
    auto r = sshx::Run(Context::background(), *c, k.command, k.caps);
    EXPECT_LT(Clock::now() - start, 5s);
    if (k.key.empty()) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(r->size(), k.outSize);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(keyOf(r.error()), k.key) << r.error().text();
    }
  }
  // The stopped commands are gone from the server.
  EXPECT_TRUE(remoteGone("cat /dev/zero"));
  // And the session still serves.
  EXPECT_EQ(*sshx::Run(Context::background(), *c, "echo fine"), "fine\n");

  i18n::setLang("en");
  auto big = sshx::Run(Context::background(), *c, "head -c 3000 /dev/zero", {.out = 2048, .err = 10});
  EXPECT_EQ(big.error().text(), "the command on the server printed more than 2 KB and was stopped");
  i18n::setLang("ru");
  big = sshx::Run(Context::background(), *c, "head -c 3000 /dev/zero >&2", {.out = 10, .err = 2048});
  EXPECT_EQ(big.error().text(), "команда на сервере выдала больше 2 КБ сообщений об ошибках и была остановлена");
}

// Commands that stop sending fail within the limit with the server's silence as their error, in
// whichever way they wait; commands that keep sending, however slowly, or that wait on us, do not.
TEST_F(SshTest, StallLimitCutsSilenceButNotSlowness) {
  auto c = ready();
  ASSERT_TRUE(c);
  ASSERT_TRUE(peers::runCommand({"/bin/su", peers::Sshd::kUser, "-c", "rm -f ~/pipe; mkfifo ~/pipe"}).status == 0);
  constexpr auto kLimit = 3s;
  c->setStallLimit(kLimit);

  struct Case {
    std::string what;
    std::function<Result<void>()> run;
    bool stalls;
  };
  auto runIt = [&](const std::string& cmd) {
    return [&, cmd]() -> Result<void> {
      auto r = sshx::Run(Context::background(), *c, cmd);
      if (!r) return fail(r.error());
      return ok();
    };
  };
  auto streamIt = [&](const std::string& cmd, InputReader input = nullptr,
                      std::function<Result<void>(OutputReader&)> consumer = nullptr) {
    return [&, cmd, input, consumer]() -> Result<void> {
      auto out = Stream(Context::background(), *c, cmd, input,
                        consumer ? consumer : [](OutputReader& r) { return readAll(r); });
      return out.result;
    };
  };
  size_t fed = 0;
  const std::vector<Case> cases = {
      {"a little output, then silence", runIt("printf x; sleep 61"), true},
      {"silence from the start of a stream", streamIt("sleep 62"), true},
      {"a named pipe nobody writes", runIt("cat ~/pipe"), true},
      {"outputs closed, no exit status", runIt("exec >&- 2>&-; sleep 63"), true},
      {"input the server never reads",
       streamIt("sleep 64",
                [&fed](char* buf, size_t n) -> Result<size_t> {
                  if (fed >= (64u << 20)) return size_t{0};
                  std::fill_n(buf, n, 'i');
                  fed += n;
                  return n;
                }),
       true},
      {"a byte a second", streamIt("for i in 1 2 3 4 5 6; do printf y; sleep 1; done"), false},
      {"only errors, a line a second", runIt("for i in 1 2 3 4 5 6; do echo e >&2; sleep 1; done"), false},
      {"a reader that takes its time",
       streamIt("head -c 3000000 /dev/zero", nullptr,
                [](OutputReader& r) -> Result<void> {
                  std::this_thread::sleep_for(5s);  // the buffer fills and the server waits on us
                  return readAll(r);
                }),
       false},
  };
  std::vector<Result<void>> results(cases.size(), ok());
  std::vector<Clock::duration> took(cases.size());
  {
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < cases.size(); ++i) {
      threads.emplace_back([&, i] {
        const auto start = Clock::now();
        results[i] = cases[i].run();
        took[i] = Clock::now() - start;
      });
    }
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    if (cases[i].stalls) {
      ASSERT_FALSE(results[i]);
      EXPECT_TRUE(is(results[i].error(), ErrStalled)) << results[i].error().text();
      EXPECT_EQ(keyOf(results[i].error()), "ssh.stalled");
      EXPECT_GE(took[i], kLimit);
      EXPECT_LT(took[i], kLimit + 3s);
    } else {
      EXPECT_TRUE(results[i]) << results[i].error().text();
      EXPECT_GE(took[i], 5s);
    }
  }
  // Stalled commands are stopped on the server.
  for (const char* cmd : {"sleep 61", "sleep 62", "sleep 64"}) EXPECT_TRUE(remoteGone(cmd)) << cmd;
  EXPECT_EQ(*sshx::Run(Context::background(), *c, "echo fine"), "fine\n");

  // The message in both languages.
  c->setStallLimit(1s);
  i18n::setLang("en");
  auto r = sshx::Run(Context::background(), *c, "sleep 65");
  EXPECT_EQ(r.error().text(), "the server stopped sending: nothing came for 1 s, so the command on the server was stopped");
  i18n::setLang("ru");
  r = sshx::Run(Context::background(), *c, "sleep 66");
  EXPECT_EQ(r.error().text(), "сервер перестал присылать данные: за 1 с не пришло ничего, команда на сервере остановлена");
  // A stream may ask for a longer limit than its session's.
  auto patient = Stream(Context::background(), *c, "sleep 2; echo late", nullptr,
                        [](OutputReader& out) { return readAll(out); }, {.stallLimit = 10s});
  EXPECT_TRUE(patient.result) << patient.result.error().text();
}

}  // namespace
}  // namespace qv::sshx
