/*
 * Replaces the program file and restarts it through three processes that find their role in an
 * environment variable and their link to each other at descriptor 3. startSwap, in the old
 * program, renames the files and spawns the previous build with kSwapVar; that process does its
 * work in runSwapIfAsked and spawns the new build with kReadyVar; there takeReadyPipe must run
 * before signalReady, which answers through the pipe. The arguments startSwap lays out are read
 * back by position in runSwapIfAsked, so the two change together.
 */
#include "platform/swap.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "core/file.h"
#include "core/json.h"
#include "core/random.h"
#include "platform/self_update.h"

extern char** environ;

namespace qv::platform {
namespace {

// The swap process finds its pidfd at this descriptor, the new build its readiness pipe.
constexpr int kHandedFd = 3;
// Both variables carry the descriptor's number as text, "3"; another value is not acted on.
constexpr const char* kSwapVar = "QUORVEL_UPDATE_SWAP";
constexpr const char* kReadyVar = "QUORVEL_READY_FD";

int readyFd = -1;  // this start's readiness pipe, taken from the environment by takeReadyPipe

std::string folderOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

Error sysError(const std::string& what, int err) {
  std::string text = "update: " + what + ": " + std::strerror(err);
  if (err == EACCES || err == EPERM || err == EROFS) return Error::withId(ErrNoWrite, std::move(text));
  return Error(std::move(text));
}

// Renames, links and deletions live in the folder, not in the file, so the folder itself has to be
// synced for them to survive a power loss.
bool syncFolder(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

// This process's environment without the variables of the swap itself, plus `extra`.
std::vector<std::string> environmentWith(const std::vector<std::string>& extra) {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    const std::string_view entry(*e);
    // The swap process has kSwapVar in its own environment; passed on, it would make the new build
    // take itself for a swap process. The "=" in the comparison spares longer names that merely
    // begin the same way.
    if (entry.starts_with(std::string(kSwapVar) + "=") || entry.starts_with(std::string(kReadyVar) + "=")) continue;
    out.emplace_back(entry);
  }
  out.insert(out.end(), extra.begin(), extra.end());
  return out;
}

// The result points into the strings of `v`, so `v` must outlive it unchanged. The closing null is
// how posix_spawn finds the end of the list.
std::vector<char*> pointers(std::vector<std::string>& v) {
  std::vector<char*> p;
  for (auto& s : v) p.push_back(s.data());
  p.push_back(nullptr);
  return p;
}

// Starts `program` with `args` (argv[0] included) and `env`, keeping standard input, output and
// error; `handed`, when not negative, becomes descriptor 3. Every other descriptor is closed.
Result<pid_t> spawn(const std::string& program, std::vector<std::string> args, std::vector<std::string> env,
                    int handed, short flags) {
  std::vector<char*> argv = pointers(args);
  std::vector<char*> envp = pointers(env);
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  // File actions run in the order added: with `handed` 10, the child first copies 10 to 3 and then
  // closes everything from 4 up, the original 10 included. The other way round, 10 would be gone
  // before it was copied. Without a handed descriptor closing starts at 3.
  if (handed >= 0) posix_spawn_file_actions_adddup2(&fa, handed, kHandedFd);
  posix_spawn_file_actions_addclosefrom_np(&fa, handed >= 0 ? kHandedFd + 1 : kHandedFd);
  // Blocked and ignored signals are inherited through exec, so the child gets an empty mask and
  // default handling whatever this process has set.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigdefault(&attr, &all);
  // A group of its own, so that it can be killed with everything it started; a new session
  // makes one anyway (and a session leader may not change its group).
  if ((flags & POSIX_SPAWN_SETSID) == 0) {
    posix_spawnattr_setpgroup(&attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&attr, static_cast<short>(flags | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, program.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number instead of setting errno.
  if (rc != 0) return fail(Error("cannot start " + program + ": " + std::strerror(rc)));
  return pid;
}

// Builds an argument list with `program` as argv[0], followed by argv from index `from` on. With
// from = 5, {prev, exe, prev, data, version, "--hidden", "x"} becomes {program, "x"}.
std::vector<std::string> withoutHidden(const std::string& program, int argc, char** argv, int from) {
  std::vector<std::string> out{program};
  for (int i = from; i < argc; ++i) {
    if (std::string_view(argv[i]) != "--hidden") out.emplace_back(argv[i]);
  }
  return out;
}

// A failed write is ignored: the way back to the previous build must go on without the record.
void leaveRecord(const std::string& dataDir, const std::string& version, const std::string& error) {
  json::Json j = json::Json::object();
  j["version"] = version;
  j["error"] = error;
  (void)writeFileAtomic(dataDir + "/" + kRestartFailedFile, json::dump(j), 0600);
}

// Waits for one byte on `fd` for at most `limit`; an explanation when none came.
std::optional<std::string> awaitReady(int fd, std::chrono::milliseconds limit) {
  // The deadline is fixed once, so interrupted polls do not lengthen the wait, and the steady
  // clock is unaffected by changes of the system time.
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return "the new version did not report that it started within " +
                                  std::to_string(limit.count() / 1000) + " s";
    pollfd p{fd, POLLIN, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::string("cannot wait for the new version: ") + std::strerror(errno);
    // Back to the top, where the time left is measured again and the timeout reported.
    if (n == 0) continue;
    char c = 0;
    const ssize_t got = ::read(fd, &c, 1);
    if (got == 1) return std::nullopt;
    if (got < 0 && errno == EINTR) continue;
    // Reading 0 bytes means that every write end was closed without a byte sent, which is how an
    // early exit shows before the time is up.
    return "the new version ended before it started";
  }
}

}  // namespace

Result<void> startSwap(const SwapRequest& req) {
  const std::string dir = folderOf(req.ExePath);
  auto dropStaged = [&] { ::unlink(req.StagedPath.c_str()); };
  auto rnd = randomBytes(6);
  if (!rnd) {
    dropStaged();
    return fail(rnd.error());
  }
  const std::string prev = dir + "/.~qvprev-" + hexLower(*rnd);
  // The link comes before the rename so that the running program's file keeps a name in the
  // folder, and the program's own name exists at each moment: rename replaces it in one step.
  if (::link(req.ExePath.c_str(), prev.c_str()) != 0) {
    const int err = errno;
    dropStaged();
    return fail(sysError("cannot keep the previous program as " + prev, err));
  }
  if (::rename(req.StagedPath.c_str(), req.ExePath.c_str()) != 0) {
    const int err = errno;
    ::unlink(prev.c_str());
    dropStaged();
    return fail(sysError("cannot put the new program in place of " + req.ExePath, err));
  }
  // One rename undoes both steps: it puts the old file back under the program's name, drops the
  // new one, and uses up the `prev` name.
  auto rollBack = [&](Error err) -> Result<void> {
    ::rename(prev.c_str(), req.ExePath.c_str());
    syncFolder(dir);
    return fail(std::move(err));
  };
  if (!syncFolder(dir)) return rollBack(sysError("cannot sync " + dir, errno));

  // A pidfd becomes readable when its process ends and, unlike a process number, cannot come to
  // mean a later process.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, ::getpid(), 0));
  if (pidfd < 0) return rollBack(sysError("cannot watch this process", errno));
  // Above the descriptors the child keeps, so that moving it to 3 always clears close-on-exec.
  const int handed = ::fcntl(pidfd, F_DUPFD_CLOEXEC, 10);
  ::close(pidfd);
  if (handed < 0) return rollBack(sysError("cannot watch this process", errno));
  // Positions 0 to 4 are fixed; this process's own arguments start at 5, where runSwapIfAsked
  // picks them up.
  std::vector<std::string> args{prev, req.ExePath, prev, req.DataDir, req.Version};
  args.insert(args.end(), req.Args.begin(), req.Args.end());
  auto pid = spawn(prev, std::move(args), environmentWith({std::string(kSwapVar) + "=" + std::to_string(kHandedFd)}),
                   handed, POSIX_SPAWN_SETSID);
  ::close(handed);
  if (!pid) return rollBack(Error("update: " + pid.error().text()));
  // The swap process now waits for this one without a time limit, so nothing further happens until
  // the caller quits.
  return ok();
}

std::optional<int> runSwapIfAsked(int argc, char** argv, std::chrono::milliseconds readyWait) {
  const char* mode = std::getenv(kSwapVar);
  // Besides the variable, the four fixed arguments must be there, since argv[1] to argv[4] are
  // read next.
  if (mode == nullptr || std::string_view(mode) != std::to_string(kHandedFd) || argc < 5) return std::nullopt;
  const std::string exe = argv[1], prev = argv[2], dataDir = argv[3], version = argv[4];
  const std::string dir = folderOf(exe);

  // The old process ends first: it holds the single-instance guard and the archive.
  for (;;) {
    pollfd p{kHandedFd, POLLIN, 0};
    const int n = ::poll(&p, 1, -1);
    if (n < 0 && errno == EINTR) continue;
    // When descriptor 3 is not open there is no way to know that the old process has ended, so
    // this stops before changing a file.
    if (n < 0 || (p.revents & POLLNVAL)) return 1;
    break;
  }
  ::close(kHandedFd);

  std::optional<std::string> failure;
  int ready[2] = {-1, -1};
  if (::pipe2(ready, O_CLOEXEC) != 0) {
    failure = std::string("cannot make a pipe: ") + std::strerror(errno);
  } else {
    // The parent's copy of the write end is closed right after this call; while it stayed open,
    // awaitReady would not see the end of the pipe when the new build exits.
    auto pid = spawn(exe, withoutHidden(exe, argc, argv, 5),
                     environmentWith({std::string(kReadyVar) + "=" + std::to_string(kHandedFd)}), ready[1], 0);
    ::close(ready[1]);
    if (!pid) {
      failure = pid.error().text();
    } else {
      failure = awaitReady(ready[0], readyWait);
      // spawn made the child leader of its own group, so the negative number reaches what it
      // started as well. Waiting for it ensures that it has ended before the previous build
      // starts.
      if (failure) {
        ::kill(-*pid, SIGKILL);
        ::kill(*pid, SIGKILL);
        ::waitpid(*pid, nullptr, 0);
      }
    }
    ::close(ready[0]);
  }
  // This process runs from `prev` itself. Deleting the name is fine on Linux: the file's contents
  // stay until the process ends.
  if (!failure) {
    ::unlink(prev.c_str());
    syncFolder(dir);
    return 0;
  }
  // The way back: the previous build, as it was, and a word for it about what happened.
  ::rename(prev.c_str(), exe.c_str());
  syncFolder(dir);
  // Written before the previous build is started, so that the record is already there when it
  // comes up.
  leaveRecord(dataDir, version, *failure);
  (void)spawn(exe, withoutHidden(exe, argc, argv, 5), environmentWith({}), -1, 0);
  return 1;
}

void takeReadyPipe() {
  const char* v = std::getenv(kReadyVar);
  if (v == nullptr) return;
  const std::string text(v);
  ::unsetenv(kReadyVar);
  if (text != std::to_string(kHandedFd)) return;
  if (::fcntl(kHandedFd, F_SETFD, FD_CLOEXEC) != 0) return;  // not open: nobody waits
  readyFd = kHandedFd;
}

// Resetting readyFd makes later calls return at once. Only an interrupted write is repeated; other
// errors are dropped, as the program runs on either way.
void signalReady() {
  if (readyFd < 0) return;
  const char c = '1';
  while (::write(readyFd, &c, 1) < 0 && errno == EINTR) {
  }
  ::close(readyFd);
  readyFd = -1;
}

}  // namespace qv::platform
