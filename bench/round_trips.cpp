// Small request-and-answer exchanges over one SSH channel, the way an SFTP client or a command
// protocol uses it: one short line out, its echo back, the next only after the answer. Compares
// the program's SSH client with OpenSSH's ssh carrying the same exchange to the same server, and
// prints the median, the 99th percentile and the slowest exchange of each.
//
//   bench_round_trips [count]   (default 2000; needs root for the test sshd)
#include <fcntl.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/random.h"
#include "peers/sshd.h"
#include "sshx/dial.h"
#include "sshx/keys.h"
#include "sshx/known_hosts.h"

// Handed to posix_spawnp in main, so the spawned ssh gets this process's own environment.
extern char** environ;

namespace fs = std::filesystem;
using namespace qv;
using Clock = std::chrono::steady_clock;

namespace {

// Runs `count` exchanges through `send` and `receive` and prints their spread.
bool report(const char* name, int count, const std::function<bool(std::string_view)>& send,
            const std::function<bool(size_t)>& receive) {
  std::vector<double> ms;
  ms.reserve(static_cast<size_t>(count));
  // 32 characters and the newline make the 33 bytes that main's heading announces; the two must
  // change together.
  const std::string line = "0123456789abcdef0123456789abcdef\n";
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    const auto t = Clock::now();
    // The next line goes out only after the whole echo is back, so one exchange is in flight at a
    // time and each sample is a full round trip.
    if (!send(line) || !receive(line.size())) {
      std::printf("%-34s failed after %d exchanges\n", name, i);
      return false;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
  }
  const double total = std::chrono::duration<double>(Clock::now() - start).count();
  std::sort(ms.begin(), ms.end());
  // The samples are sorted by now, so positions serve as percentiles: with 2000 of them the median
  // is ms[1000] and the 99th percentile ms[1980], with 19 samples above it.
  std::printf("%-34s %6.2f s   median %6.3f ms   p99 %7.3f ms   slowest %8.3f ms\n", name, total,
              ms[ms.size() / 2], ms[ms.size() * 99 / 100], ms.back());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 2000;
  auto sshd = peers::Sshd::start();
  if (!sshd) {
    std::fprintf(stderr, "cannot start sshd: %s\n", sshd.error().text().c_str());
    return 1;
  }
  const std::string work = (fs::temp_directory_path() / ("qvbench-rt-" + hexLower(*randomBytes(4)))).string();
  fs::create_directories(work);
  // Removes the work directory on every return from main; the error_code overload keeps a failed
  // removal from throwing out of the destructor.
  struct Cleanup {
    std::string dir;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } cleanup{work};
  auto key = sshx::LoadOrCreateAppKey(work + "/data");
  auto hk = sshx::HostKeys::NewHostKeys(work + "/data/known_hosts");
  if (!key || !hk || !(*sshd)->authorize(key->publicLine)) return 1;
  sshx::Target target{.Host = "127.0.0.1", .Port = (*sshd)->port(), .User = peers::Sshd::kUser,
                      .Auth = {sshx::AuthMethod{.kind = sshx::AuthMethod::Kind::PublicKey, .key = key->signer, .password = ""}}};
  // This dial has to fail: known_hosts is new, so the server's key is unknown. The error carries
  // the fingerprint that Trust records, which lets the measured connection below go through.
  // Success, or any other error, ends the benchmark.
  auto first = sshx::Dial(Context::background(), **hk, target);
  if (first || as<sshx::HostKeyError>(first.error()) == nullptr) return 1;
  (void)(*hk)->Trust(target.addr(), as<sshx::HostKeyError>(first.error())->Fingerprint);
  std::printf("%d exchanges of 33 bytes each way through `cat` on the server\n\n", count);

  bool ok = true;
  {
    auto client = sshx::Dial(Context::background(), **hk, target);
    if (!client) return 1;
    auto ch = (*client)->exec(Context::background(), "cat");
    if (!ch) return 1;
    ok = report(
             "the program's client", count,
             [&](std::string_view d) { return static_cast<bool>((*ch)->write(Context::background(), d)); },
             [&](size_t want) {
               char buf[256];
               // A read may return only part of the echo, say 20 bytes and then 13, so it loops
               // until all are in. An error or the end of the stream fails the exchange.
               for (size_t got = 0; got < want;) {
                 auto n = (*ch)->read(buf, std::min(sizeof buf, want - got));
                 if (!n || *n == 0) return false;
                 got += *n;
               }
               return true;
             }) &&
         ok;
    (*ch)->closeInput();
    (*ch)->drain();
  }
  {
    int in[2], out[2];
    // Close-on-exec keeps the parent's pipe ends out of ssh. If ssh held its own copy of in[1],
    // closing ours would not end its input and waitpid could hang. The copies dup2 makes on 0 and
    // 1 stay open.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return 1;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    const std::string port = std::to_string((*sshd)->port());
    const std::string login = std::string(peers::Sshd::kUser) + "@127.0.0.1";
    // The host key is accepted without a question or a lasting record, and BatchMode makes ssh
    // fail instead of waiting for a password.
    std::vector<std::string> args = {"ssh", "-q", "-i", key->path, "-p", port, "-o", "UserKnownHostsFile=/dev/null",
                                     "-o", "StrictHostKeyChecking=no", "-o", "BatchMode=yes", login, "cat"};
    // These pointers lead into the strings of args, which must stay unchanged until the spawn; the
    // null ends the list.
    std::vector<char*> argv2;
    for (auto& a : args) argv2.push_back(a.data());
    argv2.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawnp(&pid, "ssh", &fa, nullptr, argv2.data(), environ) != 0) return 1;
    ::close(in[0]);
    ::close(out[1]);
    // ssh is still connecting when the first line is written, so the first exchange and the total
    // include its login, while the program's client had connected beforehand. `ok` comes last so
    // that an earlier failure does not skip this run.
    ok = report(
             "OpenSSH's ssh", count,
             [&](std::string_view d) { return ::write(in[1], d.data(), d.size()) == static_cast<ssize_t>(d.size()); },
             [&](size_t want) {
               char buf[256];
               for (size_t got = 0; got < want;) {
                 const ssize_t n = ::read(out[0], buf, std::min(sizeof buf, want - got));
                 if (n <= 0) return false;
                 got += static_cast<size_t>(n);
               }
               return true;
             }) &&
         ok;
    ::close(in[1]);
    ::close(out[0]);
    // Closing in[1] ends cat's input, which lets ssh exit and be reaped; its exit status does not
    // affect the result.
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  return ok ? 0 : 1;
}
