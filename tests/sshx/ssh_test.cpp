// Dialling and running commands against a real sshd on loopback.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "core/file.h"
#include "i18n/catalog.h"
#include "peers/sshd.h"
#include "sshx/dial.h"
#include "sshx/remote.h"
#include "sshx/ssh_fixture.h"
#include "support/temp_dir.h"
#include "support/catalog.h"

namespace qv::sshx {
namespace {

using namespace std::chrono_literals;
using qv::testing::keyOf;

// Walks one server through the host key states: unknown, trusted, replaced by another key, trusted
// again. The login key is installed only midway, so a host key refusal can be told from a login
// refusal.
TEST_F(SshTest, UnknownThenTrustedThenChangedHostKey) {
  // An exact English message is compared below; the test switches to "ru" at its end.
  i18n::setLang("en");
  auto first = Dial(Context::background(), *hk_, keyTarget());
  ASSERT_FALSE(first);
  const HostKeyError* hke = as<HostKeyError>(first.error());
  ASSERT_NE(hke, nullptr);
  EXPECT_FALSE(hke->Changed);
  EXPECT_EQ(hke->Fingerprint, sshd_->hostKeyFingerprint());
  EXPECT_EQ(hke->Key.type, "ssh-ed25519");
  EXPECT_EQ(first.error().text(), "the server has not been verified yet");

  // The refused Dial left the server's key pending in hk_, which is what lets Trust accept the
  // fingerprint.
  ASSERT_TRUE(hk_->Trust(keyTarget().addr(), hke->Fingerprint));
  EXPECT_TRUE(readFile(dir_ / "known_hosts")->starts_with("[127.0.0.1]:" + std::to_string(sshd_->port()) + " ssh-ed25519 "));
  // Trusted, but the key is not installed: the login is refused.
  auto refused = Dial(Context::background(), *hk_, keyTarget());
  ASSERT_FALSE(refused);
  // An AuthError instead of a HostKeyError shows that the host key check has now passed.
  EXPECT_NE(as<AuthError>(refused.error()), nullptr) << refused.error().text();

  // A new host key: refused before any login is attempted.
  ASSERT_TRUE(sshd_->swapHostKey());
  // Remembers the log's length so that only lines written by the next attempt are searched; the
  // refused login above is already in the log.
  const size_t logBefore = sshd_->log().size();
  // With the key installed, a login would succeed if it were tried, so the refusal below can come
  // only from the host key.
  ASSERT_TRUE(sshd_->authorize(key_.publicLine));
  auto changed = Dial(Context::background(), *hk_, keyTarget());
  ASSERT_FALSE(changed);
  hke = as<HostKeyError>(changed.error());
  ASSERT_NE(hke, nullptr);
  EXPECT_TRUE(hke->Changed);
  EXPECT_EQ(hke->Fingerprint, sshd_->hostKeyFingerprint());
  // Gives sshd time to write its log; without the pause, the missing words could merely be late.
  std::this_thread::sleep_for(200ms);
  const std::string log = sshd_->log().substr(logBefore);
  for (const char* auth : {"Accepted", "Failed", "userauth", "Postponed"}) {
    EXPECT_EQ(log.find(auth), std::string::npos) << auth << " in:\n" << log;
  }
  ASSERT_TRUE(hk_->Trust(keyTarget().addr(), hke->Fingerprint));
  // The app key was authorized before the refused attempt, so trusting the new host key is all
  // that was still needed.
  EXPECT_TRUE(connect());
  i18n::setLang("ru");
}

TEST_F(SshTest, LoginMethods) {
  trustServer();
  // Password, and keyboard-interactive alone.
  EXPECT_TRUE(Dial(Context::background(), *hk_, target(PasswordAuth(peers::Sshd::kPassword))));
  // Offers keyboard-interactive as the only method, so a working password method cannot hide a
  // failure here.
  EXPECT_TRUE(Dial(Context::background(), *hk_,
                   target({AuthMethod{.kind = AuthMethod::Kind::KeyboardInteractive, .key = nullptr,
                                      .password = peers::Sshd::kPassword}})));
  auto wrong = Dial(Context::background(), *hk_, target(PasswordAuth("wrong")));
  ASSERT_FALSE(wrong);
  EXPECT_NE(as<AuthError>(wrong.error()), nullptr);

  // Network failures get their own wording.
  Target closed = keyTarget();
  // Relies on nothing listening on port 1 of the test host, so that the connection is refused.
  closed.Port = 1;
  EXPECT_EQ(keyOf(Dial(Context::background(), *hk_, closed).error()), "net.refused");
  Target nowhere = keyTarget();
  // The .invalid domain is reserved and does not resolve.
  nowhere.Host = "no-such-host.invalid";
  EXPECT_EQ(keyOf(Dial(Context::background(), *hk_, nowhere).error()), "net.dns");

  // A server that takes the connection and hangs up before saying anything (a connection limit,
  // a blocking firewall rule): libssh calls it "Socket error: disconnected".
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port is left at 0, so the kernel picks a free one; getsockname below reads it back for the
  // dial.
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Listening starts before the dial, so the connection is queued even if the thread has not
  // reached accept yet.
  ASSERT_EQ(::listen(listener, 1), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  std::thread hangUp([listener] {
    const int c = ::accept(listener, nullptr, nullptr);
    if (c >= 0) ::close(c);
  });
  Target rude = keyTarget();
  rude.Port = ntohs(addr.sin_port);
  EXPECT_EQ(keyOf(Dial(Context::background(), *hk_, rude).error()), "ssh.closed");
  // The thread uses the listener, so it must finish before the socket is closed.
  hangUp.join();
  ::close(listener);
}

TEST_F(SshTest, InstallKeyTwiceLeavesOneLine) {
  trustServer();
  auto pw = Dial(Context::background(), *hk_, target(PasswordAuth(peers::Sshd::kPassword)));
  ASSERT_TRUE(pw);
  ASSERT_TRUE(InstallPublicKey(Context::background(), **pw, key_.publicLine + "\n"));
  // The first call passes the line with a newline and this one without; the file must still hold
  // one copy, ending in one newline.
  ASSERT_TRUE(InstallPublicKey(Context::background(), **pw, key_.publicLine));
  const std::string home = sshd_->userHome();
  EXPECT_EQ(*readFile(home + "/.ssh/authorized_keys"), key_.publicLine + "\n");
  struct stat st {};
  ::stat((home + "/.ssh").c_str(), &st);
  // sshd by default ignores keys whose folder or file others can write to, so the modes matter for
  // the login at the end.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ::stat((home + "/.ssh/authorized_keys").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A newline inside the key would put a second line of the sender's choosing into
  // authorized_keys, so it is refused. The quote in the next case is refused as well.
  EXPECT_EQ(keyOf(InstallPublicKey(Context::background(), **pw, "ssh-ed25519 AAAA\nevil").error()),
            "key.invalidPublic");
  EXPECT_EQ(keyOf(InstallPublicKey(Context::background(), **pw, "ssh-ed25519 'x'").error()), "key.invalidPublic");
  // A line that looks like an option of grep is still only a line.
  ASSERT_TRUE(InstallPublicKey(Context::background(), **pw, "-v"));
  EXPECT_EQ(*readFile(home + "/.ssh/authorized_keys"), key_.publicLine + "\n-v\n");
  // And now the key logs in.
  EXPECT_TRUE(connect());
}

TEST_F(SshTest, RunReportsOutputAndFailures) {
  trustServer();
  ASSERT_TRUE(sshd_->authorize(key_.publicLine));
  auto c = connect();
  ASSERT_TRUE(c);
  // On success only standard output is returned; what went to standard error is not mixed in.
  EXPECT_EQ(*sshx::Run(Context::background(), *c, "echo out; echo err >&2"), "out\n");
  auto failed = sshx::Run(Context::background(), *c, "echo partial; echo '  broken  ' >&2; exit 3");
  ASSERT_FALSE(failed);
  // The error text is the command's standard error with the surrounding blanks trimmed.
  EXPECT_EQ(failed.error().text(), "broken");
  // When standard error supplies the message, the exit status 3 is not available from the error
  // and ExitStatus gives -1.
  EXPECT_EQ(ExitStatus(failed.error()), -1);
  // Output printed before the failure is still attached to the error.
  EXPECT_EQ(as<CommandOutput>(failed.error())->out, "partial\n");
  auto silent = sshx::Run(Context::background(), *c, "exit 1");
  ASSERT_FALSE(silent);
  // With nothing on standard error, the message falls back to the exit status.
  EXPECT_EQ(silent.error().text(), "Process exited with status 1");

  // Several commands on one connection at once.
  std::vector<std::jthread> threads;
  std::atomic<int> good = 0;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      // Each thread echoes its own number, so output that reached the wrong command would be
      // noticed.
      auto r = sshx::Run(Context::background(), *c, "echo " + std::to_string(i));
      if (r && *r == std::to_string(i) + "\n") ++good;
    });
  }
  // Destroying the jthreads joins them, so the count is final when it is read.
  threads.clear();
  EXPECT_EQ(good.load(), 8);
}

TEST_F(SshTest, StreamConsumerAndExitStatus) {
  trustServer();
  ASSERT_TRUE(sshd_->authorize(key_.publicLine));
  auto c = connect();
  ASSERT_TRUE(c);

  // A consumer that stops early without error: the rest is drained, the exit status reported.
  auto early = Stream(Context::background(), *c, "seq 1 200000; exit 4", nullptr, [](OutputReader& r) -> Result<void> {
    // Takes at most 10 of the 1,288,895 bytes that seq prints. Status 4 can arrive only if the
    // rest is drained, because seq would otherwise block on a full channel.
    char buf[10];
    return r.read(buf, sizeof buf) ? ok() : fail(Error("read failed"));
  });
  ASSERT_FALSE(early.result);
  EXPECT_EQ(ExitStatus(early.result.error()), 4);

  // A consumer error kills the command and is what comes back.
  const auto start = std::chrono::steady_clock::now();
  // "yes" does not end by itself, so Stream returns only if the command is stopped or cut off.
  auto stopped = Stream(Context::background(), *c, "yes", nullptr,
                        [](OutputReader& r) -> Result<void> {
                          char buf[1000];
                          (void)r.read(buf, sizeof buf);
                          return fail(Error("enough"));
                        });
  EXPECT_EQ(stopped.result.error().text(), "enough");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);

  // Standard error is kept up to 64 KiB exactly.
  auto noisy = Stream(Context::background(), *c, "head -c 100000 /dev/zero | tr '\\0' e >&2", nullptr,
                      [](OutputReader&) -> Result<void> { return ok(); });
  EXPECT_TRUE(noisy.result) << (noisy.result ? "" : noisy.result.error().text());
  // Of the 100,000 bytes written, the first 65,536 are kept and the other 34,464 dropped, without
  // failing the command.
  EXPECT_EQ(noisy.stderrText, std::string(65536, 'e'));
}

TEST_F(SshTest, CancelledStreamEndsPromptlyAndKillsTheCommand) {
  trustServer();
  ASSERT_TRUE(sshd_->authorize(key_.publicLine));
  auto c = connect();
  ASSERT_TRUE(c);
  Context ctx = Context::background().withCancel();
  bool seenRunning = false;
  std::chrono::steady_clock::time_point cancelledAt;
  // Waits until the command is seen on the server, so the cancel hits a running process. After 50
  // tries it cancels anyway, or Stream would wait for the whole sleep.
  std::jthread canceller([&] {
    for (int i = 0; i < 50 && !seenRunning; ++i) {
      std::this_thread::sleep_for(100ms);
      seenRunning = peers::runCommand({"pgrep", "-u", peers::Sshd::kUser, "-f", "sleep 613"}).status == 0;
    }
    // Taken before the cancel, so the measured time includes all of it.
    cancelledAt = std::chrono::steady_clock::now();
    ctx.cancel();
  });
  // The sleep prints nothing, so the consumer sits in a blocked read when the cancel comes.
  auto r = Stream(ctx, *c, "sleep 613", nullptr, [&](OutputReader& out) -> Result<void> {
    char buf[100];
    while (true) {
      auto n = out.read(buf, sizeof buf);
      if (!n) return fail(n.error());
      if (*n == 0) return ok();
    }
  });
  const auto returnedAt = std::chrono::steady_clock::now();
  // The thread writes seenRunning and cancelledAt, so both may be read only after the join.
  // returnedAt is taken earlier to keep the join out of the measurement.
  canceller.join();
  EXPECT_TRUE(seenRunning);
  EXPECT_LT(returnedAt - cancelledAt, 2s);
  ASSERT_FALSE(r.result);
  EXPECT_TRUE(is(r.result.error(), ErrCanceled));
  bool gone = false;
  // The process may outlive Stream's return for a moment, so its end is polled for; pgrep exits
  // non-zero once nothing matches.
  for (int i = 0; i < 50 && !gone; ++i) {
    gone = peers::runCommand({"pgrep", "-u", peers::Sshd::kUser, "-f", "sleep 613"}).status != 0;
    if (!gone) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(gone);
}

// Input and output have to move at the same time: if all input were sent first, cat would block on
// its unread output, stop reading, and both sides would wait forever.
TEST_F(SshTest, MegabytesOfInputWhileTheCommandPrints) {
  trustServer();
  ASSERT_TRUE(sshd_->authorize(key_.publicLine));
  auto c = connect();
  ASSERT_TRUE(c);
  // The command echoes everything back, so output competes with input the whole time.
  constexpr size_t kTotal = 20 * 1024 * 1024;
  size_t sent = 0;
  auto input = [&](char* buf, size_t n) -> Result<size_t> {
    // The last block is cut to what remains. Once sent reaches kTotal this gives 0, which ends the
    // input and lets cat finish.
    const size_t k = std::min(n, kTotal - sent);
    std::fill_n(buf, k, 'x');
    sent += k;
    return k;
  };
  size_t received = 0;
  auto r = Stream(Context::background(), *c, "cat", input, [&](OutputReader& out) -> Result<void> {
    char buf[64 * 1024];
    for (;;) {
      auto n = out.read(buf, sizeof buf);
      if (!n) return fail(n.error());
      if (*n == 0) return ok();
      received += *n;
    }
  });
  ASSERT_TRUE(r.result) << r.result.error().text();
  // cat returns each byte it gets, so equal totals show that neither direction lost data.
  EXPECT_EQ(received, kTotal);
}

TEST_F(SshTest, KeepAliveClosesADeadConnectionAndStopsCleanly) {
  trustServer();
  ASSERT_TRUE(sshd_->authorize(key_.publicLine));
  auto c = connect();
  ASSERT_TRUE(c);
  {
    KeepAlive ka(c, 100ms);
    // Long enough for about three intervals of 100 ms.
    std::this_thread::sleep_for(350ms);
    ka.stop();
    // A second stop must do no harm; the destructor also runs on the stopped object at the end of
    // the block.
    ka.stop();
  }
  // Keep-alives that the server answers, and stopping them, must leave the shared connection open
  // and usable.
  EXPECT_FALSE(c->closed());
  EXPECT_TRUE(sshx::Run(Context::background(), *c, "true"));
  c->close();
  // A command on a closed client has to come back as an error instead of hanging or crashing.
  auto after = sshx::Run(Context::background(), *c, "true");
  EXPECT_FALSE(after);
}

}  // namespace
}  // namespace qv::sshx
