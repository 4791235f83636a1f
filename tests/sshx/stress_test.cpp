// Thousands of quick commands against the real sshd, in a row and side by side, with cancels
// in every phase of a command. Quick commands with their input closed make the exit status
// arrive while the end of input is being sent, which once deadlocked the session's I/O thread.
// Every command has a deadline; one that misses it by far ends the test program, naming it,
// instead of hanging the suite.
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/file.h"
#include "peers/sshd.h"
#include "sshx/remote.h"
#include "sshx/ssh_fixture.h"

namespace qv::sshx {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How long one quick command may take, and how late one may be before the test counts it as hung.
constexpr auto kDeadline = 1s;
constexpr auto kHung = 20s;

// Watches the commands in flight. A command over kDeadline is a failure of the test; one over
// kHung means a deadlock, and the program ends at once with its name.
class Watchdog {
 public:
  Watchdog() : thread_([this](std::stop_token st) { watch(st); }) {}

  class Scope {
   public:
    Scope(Watchdog& w, std::string what) : w_(w), start_(Clock::now()) {
      std::lock_guard lk(w_.mu_);
      id_ = ++w_.next_;
      w_.running_[id_] = {std::move(what), start_};
    }
    ~Scope() {
      const auto took = Clock::now() - start_;
      std::lock_guard lk(w_.mu_);
      if (took > kDeadline) w_.late_.push_back(w_.running_[id_].what + " took " + ms(took));
      w_.slowest_ = std::max(w_.slowest_, took);
      ++w_.count_;
      w_.running_.erase(id_);
    }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    Watchdog& w_;
    Clock::time_point start_;
    uint64_t id_ = 0;
  };

  std::vector<std::string> late() const {
    std::lock_guard lk(mu_);
    return late_;
  }
  size_t count() const {
    std::lock_guard lk(mu_);
    return count_;
  }
  Clock::duration slowest() const {
    std::lock_guard lk(mu_);
    return slowest_;
  }
  static std::string ms(Clock::duration d) {
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()) + " ms";
  }

 private:
  struct Running {
    std::string what;
    Clock::time_point start;
  };
  void watch(std::stop_token st) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lk(m);
    while (!st.stop_requested()) {
      cv.wait_for(lk, st, 100ms, [] { return false; });
      std::lock_guard w(mu_);
      for (const auto& [id, r] : running_) {
        if (Clock::now() - r.start > kHung) {
          std::fprintf(stderr, "HUNG: %s has run for %s; ending the test program\n", r.what.c_str(),
                       ms(Clock::now() - r.start).c_str());
          std::fflush(stderr);
          std::abort();
        }
      }
    }
  }

  mutable std::mutex mu_;
  std::map<uint64_t, Running> running_;
  uint64_t next_ = 0;
  std::vector<std::string> late_;
  Clock::duration slowest_{};
  size_t count_ = 0;
  std::jthread thread_;
};

class SshStress : public SshTest {
 protected:
  void SetUp() override {
    SshTest::SetUp();
    if (HasFatalFailure()) return;
    small_ = std::string(300, 'e') + "\n";
    ASSERT_TRUE(writeFileAtomic(sshd_->userHome() + "/small.env", small_, 0644));
  }

  // One of the quick commands, by number: the file read with its input closed, a command that
  // ends before it reads the input it is given, and one that reads a little of it.
  void quick(Client& c, int i, std::atomic<int>& bad) {
    Watchdog::Scope scope(dog_, "quick command " + std::to_string(i % 3) + " #" + std::to_string(i));
    switch (i % 3) {
      case 0: {
        auto r = sshx::Run(Context::background(), c, "cat -- small.env");
        if (!r || *r != small_) {
          ++bad;
          ADD_FAILURE() << "cat: " << (r ? "wrong content" : r.error().text());
        }
        break;
      }
      case 1: {
        auto out = Stream(Context::background(), c, "exit 0", inputOf(100000), [](OutputReader& r) { return drain(r); });
        if (!out.result) {
          ++bad;
          ADD_FAILURE() << "exit before input: " << out.result.error().text();
        }
        break;
      }
      default: {
        std::string got;
        auto out = Stream(Context::background(), c, "head -c 5", inputOf(3000),
                          [&got](OutputReader& r) { return drain(r, &got); });
        if (!out.result || got != "iiiii") {
          ++bad;
          ADD_FAILURE() << "head: " << (out.result ? got : out.result.error().text());
        }
      }
    }
  }

  static InputReader inputOf(size_t total) {
    return [total, sent = size_t{0}](char* buf, size_t n) mutable -> Result<size_t> {
      const size_t k = std::min(n, total - sent);
      std::fill_n(buf, k, 'i');
      sent += k;
      return k;
    };
  }

  static Result<void> drain(OutputReader& r, std::string* into = nullptr) {
    char buf[8192];
    for (;;) {
      auto n = r.read(buf, sizeof buf);
      if (!n) return fail(n.error());
      if (*n == 0) return ok();
      if (into != nullptr) into->append(buf, *n);
    }
  }

  // Whether the test user runs no process whose command line holds `pattern` within a few seconds.
  static bool remoteGone(const std::string& pattern) {
    for (int i = 0; i < 50; ++i) {
      if (peers::runCommand({"pgrep", "-u", peers::Sshd::kUser, "-f", pattern}).status != 0) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  void expectAllInTime() {
    for (const auto& l : dog_.late()) ADD_FAILURE() << l;
    std::printf("%zu commands, the slowest %s\n", dog_.count(), Watchdog::ms(dog_.slowest()).c_str());
  }

  std::string small_;
  Watchdog dog_;
};

TEST_F(SshStress, QuickCommandsInARowAndSideBySide) {
  auto c = ready();
  ASSERT_TRUE(c);
  std::vector<std::shared_ptr<Client>> sessions{c, connect(), connect()};
  for (const auto& s : sessions) ASSERT_TRUE(s);
  std::atomic<int> bad = 0;
  for (int i = 0; i < 600 && bad < 5; ++i) quick(*c, i, bad);

  // Three sessions, three callers on each.
  {
    std::vector<std::jthread> callers;
    for (size_t s = 0; s < sessions.size(); ++s) {
      for (int t = 0; t < 3; ++t) {
        callers.emplace_back([&, s, t] {
          for (int i = 0; i < 90 && bad < 5; ++i) quick(*sessions[s], i * 3 + t, bad);
        });
      }
    }
  }
  EXPECT_EQ(bad.load(), 0);
  expectAllInTime();
}

// A cancel while the command is being started, while its output flows, and while the end of its
// input is sent: the call returns within the deadline, cancelled or (when the command was quicker)
// done, the command does not stay on the server, and the session goes on serving.
TEST_F(SshStress, CancelInEveryPhase) {
  auto c = ready();
  ASSERT_TRUE(c);
  std::mt19937 rng(7);
  std::atomic<int> bad = 0;
  auto check = [&bad](const char* phase, const Result<void>& r) {
    if (!r && !is(r.error(), ErrCanceled)) {
      ++bad;
      ADD_FAILURE() << phase << ": " << r.error().text();
    }
  };

  // While the command is being started: cancelled from another thread a moment after the call.
  int cancelledEarly = 0;
  for (int i = 0; i < 150 && bad < 5; ++i) {
    Context ctx = Context::background().withCancel();
    const auto delay = std::chrono::microseconds(std::uniform_int_distribution<int>(0, 3000)(rng));
    std::jthread canceller([&ctx, delay] {
      std::this_thread::sleep_for(delay);
      ctx.cancel();
    });
    Watchdog::Scope scope(dog_, "cancel during exec #" + std::to_string(i));
    auto r = sshx::Run(ctx, *c, "cat -- small.env");
    if (!r && is(r.error(), ErrCanceled)) ++cancelledEarly;
    check("exec", r ? ok() : Result<void>(fail(r.error())));
  }
  EXPECT_GT(cancelledEarly, 10);

  // While the output flows: cancelled by the reader after its first bytes.
  for (int i = 0; i < 150 && bad < 5; ++i) {
    Context ctx = Context::background().withCancel();
    Watchdog::Scope scope(dog_, "cancel during output #" + std::to_string(i));
    auto out = Stream(ctx, *c, "head -c 100000000 /dev/zero", nullptr, [&ctx](OutputReader& r) -> Result<void> {
      char buf[1000];
      auto n = r.read(buf, sizeof buf);
      if (!n) return fail(n.error());
      ctx.cancel();
      return drain(r);
    });
    if (out.result || !is(out.result.error(), ErrCanceled)) {
      ++bad;
      ADD_FAILURE() << "output: " << (out.result ? "not cancelled" : out.result.error().text());
    }
  }

  // While the end of input is sent: cancelled by the input as it ends, so the end of input and the
  // kill meet the command's own quick end.
  for (int i = 0; i < 150 && bad < 5; ++i) {
    Context ctx = Context::background().withCancel();
    Watchdog::Scope scope(dog_, "cancel during the end of input #" + std::to_string(i));
    size_t sent = 0;
    auto input = [&ctx, &sent](char* buf, size_t n) -> Result<size_t> {
      const size_t k = std::min<size_t>(n, 2000 - sent);
      std::fill_n(buf, k, 'i');
      sent += k;
      if (k == 0) ctx.cancel();
      return k;
    };
    auto out = Stream(ctx, *c, i % 2 == 0 ? "cat" : "true", input, [](OutputReader& r) { return drain(r); });
    check("end of input", out.result);
  }

  EXPECT_EQ(bad.load(), 0);
  EXPECT_TRUE(remoteGone("head -c 100000000"));
  // The session still serves, nine at once.
  {
    std::vector<std::jthread> callers;
    for (int t = 0; t < 9; ++t) callers.emplace_back([&, t] { quick(*c, t, bad); });
  }
  EXPECT_EQ(bad.load(), 0);
  expectAllInTime();
}

}  // namespace
}  // namespace qv::sshx
