#include "core/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "core/fd.h"
#include "core/file.h"
#include "core/strings.h"

extern char** environ;

namespace qv {
namespace {

using Clock = std::chrono::steady_clock;

// Cuts a byte stream into lines. A line longer than `max` either stops the delivery for good
// (`stopOnOverflow`, standard output: the run fails) or is dropped up to its end (standard error).
class LineSplitter {
 public:
  LineSplitter(size_t max, const LineFn& fn, bool stopOnOverflow)
      : max_(max), fn_(fn), stop_(stopOnOverflow) {}

  void feed(const char* p, size_t n) {
    while (n > 0 && !(stop_ && overflow)) {
      const char* nl = static_cast<const char*>(std::memchr(p, '\n', n));
      const size_t take = nl ? static_cast<size_t>(nl - p) : n;
      if (!skipping_) {
        if (buf_.size() + take > max_) {
          overflow = true;
          buf_.clear();
          buf_.shrink_to_fit();
          skipping_ = true;
        } else {
          buf_.append(p, take);
        }
      }
      if (nl == nullptr) return;
      if (!skipping_) deliver();
      skipping_ = false;
      p = nl + 1;
      n -= take + 1;
    }
  }
  void finish() {
    if (!(stop_ && overflow) && !skipping_ && !buf_.empty()) deliver();
  }

  bool overflow = false;

 private:
  void deliver() {
    if (!buf_.empty() && buf_.back() == '\r') buf_.pop_back();
    if (fn_) fn_(buf_);
    buf_.clear();
  }
  size_t max_;
  const LineFn& fn_;
  bool stop_;
  bool skipping_ = false;
  std::string buf_;
};

// What the cancel callback and the waiting thread share: the group is killed only while the
// child has not been reaped, so a reused process group ID is never hit.
struct Child {
  std::mutex mu;
  pid_t pid = -1;
  bool reaped = false;
  std::optional<Clock::time_point> killAt;  // when an interrupted group gets SIGKILL

  void signal(int sig) {
    std::lock_guard lk(mu);
    if (!reaped) ::kill(-pid, sig);
  }
};

Error startError(const std::string& prog, int err) { return osError("start", prog, err); }

// The child's side of spawnChild, between fork and exec: only async-signal-safe calls, no
// memory allocated, nothing locked. On a failure its errno goes to `report` and it ends.
[[noreturn]] void reportAndExit(int report, int err) {
  while (::write(report, &err, sizeof err) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

[[noreturn]] void execChild(const Command& cmd, char* const* argv, char* const* envp, int outW, int errW,
                            int report, pid_t parent) {
  auto die = [report](int err) { reportAndExit(report, err); };
  // Signals: every handler back to the default, then nothing blocked (the parent blocked all of
  // them around the fork, so none of its handlers runs here).
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigemptyset(&dfl.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
  if (cmd.ParentDeathSignal != 0) {
    if (::prctl(PR_SET_PDEATHSIG, cmd.ParentDeathSignal) != 0) die(errno);
    // The parent may have died before the line above: the signal would never come then.
    if (::getppid() != parent) ::_exit(127);
  }
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (::setpgid(0, 0) != 0) die(errno);

  const int devNull = ::open("/dev/null", O_RDONLY);
  if (devNull < 0) die(errno);
  if (devNull != 0) {
    if (::dup2(devNull, 0) < 0) die(errno);
    ::close(devNull);
  }
  if (::dup2(outW, 1) < 0 || ::dup2(errW, 2) < 0) die(errno);
  // Every other descriptor goes, the report pipe at exec (it is close-on-exec).
  if (report > 3) ::syscall(SYS_close_range, 3u, static_cast<unsigned>(report - 1), 0u);
  ::syscall(SYS_close_range, static_cast<unsigned>(report + 1), ~0u, 0u);
  if (!cmd.Dir.empty() && ::chdir(cmd.Dir.c_str()) != 0) die(errno);
  ::execve(argv[0], argv, envp);
  reportAndExit(report, errno);
}

// Starts the child with its standard output and error on the given pipe ends; its pid. Returns
// only after the child has run exec (or failed before it), so its process group exists.
Result<pid_t> spawnChild(const Command& cmd, char* const* argv, char* const* envp, int outW, int errW) {
  int rp[2];
  if (::pipe2(rp, O_CLOEXEC) != 0) return fail(osError("pipe", cmd.Argv[0], errno));
  UniqueFd reportR(rp[0]), reportW(rp[1]);
  // The report pipe must stay clear of 0, 1 and 2, which the child sets up itself.
  if (reportW.get() < 3) {
    UniqueFd high(::fcntl(reportW.get(), F_DUPFD_CLOEXEC, 3));
    if (high.get() < 0) return fail(osError("pipe", cmd.Argv[0], errno));
    reportW = std::move(high);
  }
  const pid_t parent = ::getpid();
  sigset_t all, old;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t pid = ::fork();
  if (pid == 0) execChild(cmd, argv, envp, outW, errW, reportW.get(), parent);
  const int forkErr = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) return fail(startError(cmd.Argv[0], forkErr));
  reportW.reset();

  // Nothing to read: exec went through. An errno: the child failed and has ended.
  int err = 0;
  ssize_t n;
  while ((n = ::read(reportR.get(), &err, sizeof err)) < 0 && errno == EINTR) {
  }
  if (n == 0) return pid;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return fail(startError(cmd.Argv[0], n == static_cast<ssize_t>(sizeof err) ? err : ECHILD));
}

// What the program tells its keeper: 'P' with the child's pid (and its pidfd alongside), 'D'.
struct KeeperMessage {
  char what;
  pid_t pid;
};

// The keeper (see Command::KeepOutputDrained), between fork and its end: only async-signal-safe
// calls. It holds the read ends of the child's output and the far end of a socket whose near end
// only the program holds. Over it the program sends the child's pid and pidfd once the child runs
// ('P'), and 'D' when the child has ended and its output was read. The end of the socket means
// the program is gone: the keeper then drains the output, and a child (sent SIGINT by the kernel)
// that has not closed it within `grace` gets SIGKILL, as on a cancel.
[[noreturn]] void runKeeper(int outR, int errR, int life, std::chrono::milliseconds grace) {
  // A terminal's ^C or hang-up and a broken pipe are meant for the program, not for the keeper.
  struct sigaction sa {};
  ::sigemptyset(&sa.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    const bool ignored = sig == SIGINT || sig == SIGHUP || sig == SIGQUIT || sig == SIGPIPE;
    sa.sa_handler = ignored ? SIG_IGN : SIG_DFL;
    ::sigaction(sig, &sa, nullptr);
  }
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  // Every other descriptor goes, above all the write ends of the child's output, whose end of
  // file the program waits for.
  int keep[3] = {outR, errR, life};
  for (int i = 0; i < 3; ++i) {
    for (int j = i + 1; j < 3; ++j) {
      if (keep[j] < keep[i]) std::swap(keep[i], keep[j]);
    }
  }
  unsigned from = 0;
  for (int fd : keep) {
    if (static_cast<unsigned>(fd) > from) ::syscall(SYS_close_range, from, static_cast<unsigned>(fd - 1), 0u);
    from = static_cast<unsigned>(fd) + 1;
  }
  ::syscall(SYS_close_range, from, ~0u, 0u);

  int childFd = -1;
  pid_t child = -1;
  for (;;) {
    pollfd p{life, POLLIN, 0};
    if (::poll(&p, 1, -1) < 0 && errno != EINTR) ::_exit(1);
    KeeperMessage m{};
    iovec iov{&m, sizeof m};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t r = ::recvmsg(life, &msg, MSG_CMSG_CLOEXEC);
    if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (r <= 0) break;
    if (m.what == 'D') ::_exit(0);
    child = m.pid;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) std::memcpy(&childFd, CMSG_DATA(c), sizeof childFd);
    }
  }

  auto nowMs = [] {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
  };
  const int64_t start = nowMs();
  const int64_t killAt = start + grace.count();
  const int64_t until = start + std::chrono::duration_cast<std::chrono::milliseconds>(kKeeperLimit).count();
  int fds[2] = {outR, errR};
  char buf[16384];
  while (fds[0] >= 0 || fds[1] >= 0) {
    const int64_t now = nowMs();
    if (now >= until) break;
    if (childFd >= 0 && now >= killAt) {
      // Its whole group, as on a cancel, while the child is there (so its ID is not reused).
      pollfd ended{childFd, POLLIN, 0};
      if (::poll(&ended, 1, 0) == 0 && child > 0) ::kill(-child, SIGKILL);
      ::syscall(SYS_pidfd_send_signal, childFd, SIGKILL, nullptr, 0u);
      ::close(childFd);
      childFd = -1;
    }
    const int64_t left = (childFd >= 0 ? killAt : until) - now;
    pollfd p[2];
    int n = 0;
    for (int fd : fds) {
      if (fd >= 0) p[n++] = {fd, POLLIN, 0};
    }
    if (::poll(p, static_cast<nfds_t>(n), static_cast<int>(std::clamp<int64_t>(left, 1, INT_MAX))) < 0 &&
        errno != EINTR) {
      break;
    }
    for (int i = 0; i < n; ++i) {
      if (p[i].revents == 0) continue;
      const ssize_t r = ::read(p[i].fd, buf, sizeof buf);
      if (r > 0 || (r < 0 && (errno == EAGAIN || errno == EINTR))) continue;
      for (int& fd : fds) {
        if (fd == p[i].fd) fd = -1;
      }
    }
  }
  ::_exit(0);
}

// The program's side of a keeper: told that the child runs, and released (told to end, and
// reaped) when it goes.
class Keeper {
 public:
  static Result<Keeper> start(const Command& cmd, int outR, int errR) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
      return fail(osError("socketpair", cmd.Argv[0], errno));
    }
    UniqueFd near(sv[0]), far(sv[1]);
    sigset_t all, old;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
    const pid_t pid = ::fork();
    if (pid == 0) runKeeper(outR, errR, far.get(), cmd.Grace);
    const int forkErr = errno;
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (pid < 0) return fail(startError(cmd.Argv[0], forkErr));
    Keeper k;
    k.pid_ = pid;
    k.life_ = std::move(near);
    return k;
  }
  Keeper() = default;
  Keeper(Keeper&& o) noexcept : pid_(std::exchange(o.pid_, -1)), life_(std::move(o.life_)) {}
  Keeper& operator=(Keeper&&) = delete;
  ~Keeper() {
    if (pid_ <= 0) return;
    send({'D', 0}, -1);
    life_.reset();
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }

  // The child runs: the keeper gets its pidfd, to stop it if it outstays its grace.
  void childStarted(pid_t pid, int pidFd) {
    if (pidFd >= 0) send({'P', pid}, pidFd);
  }

 private:
  void send(KeeperMessage m, int fd) {
    iovec iov{&m, sizeof m};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    if (fd >= 0) {
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      cmsghdr* c = CMSG_FIRSTHDR(&msg);
      c->cmsg_level = SOL_SOCKET;
      c->cmsg_type = SCM_RIGHTS;
      c->cmsg_len = CMSG_LEN(sizeof(int));
      std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
    }
    while (::sendmsg(life_.get(), &msg, MSG_NOSIGNAL) < 0 && errno == EINTR) {
    }
  }

  pid_t pid_ = -1;
  UniqueFd life_;
};

}  // namespace

Error exitError(const ProcessOutcome& o) {
  std::string text;
  if (o.Signal != 0) {
    text = "signal: " + asciiLower(::strsignal(o.Signal));
  } else {
    text = "exit status " + std::to_string(o.Code);
  }
  return Error::withPayload(std::move(text), ExitStatus{o.Code, o.Signal});
}

Result<ProcessOutcome> runProcess(const Context& ctx, const Command& cmd, const LineFn& onOut,
                                  const LineFn& onErr) {
  if (cmd.Argv.empty()) return fail(Error("start: no program given"));
  if (auto e = ctx.err()) return fail(*e);

  int outP[2], errP[2];
  if (::pipe2(outP, O_CLOEXEC) != 0) return fail(osError("pipe", cmd.Argv[0], errno));
  UniqueFd outR(outP[0]), outW(outP[1]);
  if (::pipe2(errP, O_CLOEXEC) != 0) return fail(osError("pipe", cmd.Argv[0], errno));
  UniqueFd errR(errP[0]), errW(errP[1]);

  std::vector<char*> argv, envp;
  for (const auto& a : cmd.Argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : cmd.Env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  // The keeper comes first, so no moment passes in which the child runs without it.
  std::optional<Keeper> keeper;
  if (cmd.KeepOutputDrained) {
    auto k = Keeper::start(cmd, outR.get(), errR.get());
    if (!k) return fail(k.error());
    keeper.emplace(std::move(*k));
  }

  auto child = std::make_shared<Child>();
  auto started = spawnChild(cmd, argv.data(), envp.data(), outW.get(), errW.get());
  if (!started) return fail(started.error());
  outW.reset();
  errW.reset();
  const pid_t pid = *started;
  child->pid = pid;

  const auto grace = cmd.Grace;
  auto reg = ctx.onCancel([child, grace] {
    std::lock_guard lk(child->mu);
    if (child->reaped) return;
    if (grace.count() > 0) {
      ::kill(-child->pid, SIGINT);
      child->killAt = Clock::now() + grace;
    } else {
      ::kill(-child->pid, SIGKILL);
    }
  });
  // An interrupted group that is still there when its grace is over gets SIGKILL.
  auto killWhenGraceIsOver = [&child] {
    bool due = false;
    {
      std::lock_guard lk(child->mu);
      due = child->killAt && Clock::now() >= *child->killAt;
      if (due) child->killAt.reset();
    }
    if (due) child->signal(SIGKILL);
  };

  ::fcntl(outR.get(), F_SETFL, ::fcntl(outR.get(), F_GETFL) | O_NONBLOCK);
  ::fcntl(errR.get(), F_SETFL, ::fcntl(errR.get(), F_GETFL) | O_NONBLOCK);
  UniqueFd pidFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (keeper) keeper->childStarted(pid, pidFd.get());

  ProcessOutcome out;
  LineSplitter outLines(kMaxLine, onOut, true);
  LineSplitter errLines(kMaxLine, onErr, false);
  std::string chunk(64 << 10, '\0');
  bool exited = false;
  std::optional<Clock::time_point> giveUp;

  auto childEnded = [&] {
    siginfo_t si{};
    return ::waitid(P_PID, static_cast<id_t>(pid), &si, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           si.si_pid == pid;
  };

  while (outR.get() >= 0 || errR.get() >= 0) {
    killWhenGraceIsOver();
    if (!giveUp && (exited || ctx.done())) giveUp = Clock::now() + std::chrono::seconds(5) + grace;
    int timeout = 100;
    if (giveUp) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*giveUp - Clock::now());
      if (left.count() <= 0) break;
      timeout = static_cast<int>(std::min<int64_t>(timeout, left.count()));
    }
    pollfd fds[3];
    int n = 0, outIx = -1, errIx = -1, pidIx = -1;
    if (outR.get() >= 0) fds[outIx = n++] = {outR.get(), POLLIN, 0};
    if (errR.get() >= 0) fds[errIx = n++] = {errR.get(), POLLIN, 0};
    if (!exited && pidFd.get() >= 0) fds[pidIx = n++] = {pidFd.get(), POLLIN, 0};
    const int pr = ::poll(fds, static_cast<nfds_t>(n), timeout);
    if (pr < 0 && errno != EINTR) break;
    if (pidIx >= 0 && (fds[pidIx].revents & POLLIN)) exited = true;
    if (!exited && pidFd.get() < 0) exited = childEnded();
    auto drain = [&](int ix, UniqueFd& fd, bool isOut) {
      if (ix < 0 || fds[ix].revents == 0) return;
      for (;;) {
        const ssize_t r = ::read(fd.get(), chunk.data(), chunk.size());
        if (r > 0) {
          if (isOut) {
            outLines.feed(chunk.data(), static_cast<size_t>(r));
          } else {
            if (out.StderrHead.size() < kMaxStderrHead) {
              out.StderrHead.append(chunk.data(),
                                    std::min(static_cast<size_t>(r), kMaxStderrHead - out.StderrHead.size()));
            }
            errLines.feed(chunk.data(), static_cast<size_t>(r));
          }
          if (static_cast<size_t>(r) < chunk.size()) return;
          continue;
        }
        if (r < 0 && (errno == EAGAIN || errno == EINTR)) return;
        fd.reset();  // end of output or a read error
        return;
      }
    };
    if (pr > 0) {
      drain(outIx, outR, true);
      drain(errIx, errR, false);
    }
  }
  outR.reset();
  errR.reset();
  outLines.finish();
  errLines.finish();

  // An interrupted child that closed its output may still be cleaning up: it gets the rest of
  // its grace, then SIGKILL for whatever is left of its group.
  if (!exited) {
    std::optional<Clock::time_point> at;
    {
      std::lock_guard lk(child->mu);
      at = child->killAt;
    }
    if (at) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*at - Clock::now());
      pollfd p{pidFd.get(), POLLIN, 0};
      if (left.count() > 0 && pidFd.get() >= 0) ::poll(&p, 1, static_cast<int>(left.count()));
      child->signal(SIGKILL);
    }
  }

  // Wait for the end without reaping, so the cancel callback can still kill the group; then
  // close the door on it and reap.
  siginfo_t si{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &si, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  {
    std::lock_guard lk(child->mu);
    child->reaped = true;
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  reg = Context::Registration{};

  if (WIFEXITED(status)) {
    out.Code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    out.Signal = WTERMSIG(status);
  }
  if (auto e = ctx.err()) return fail(*e);
  if (outLines.overflow) return fail(ErrLineTooLong);
  return out;
}

std::vector<std::string> currentEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

std::vector<std::string> mergeEnvironment(const std::vector<std::string>& base,
                                          const std::function<bool(std::string_view name)>& drop,
                                          const std::vector<std::string>& add) {
  std::vector<std::string> out;
  std::map<std::string, size_t, std::less<>> at;
  auto put = [&](const std::string& kv) {
    const std::string name = kv.substr(0, kv.find('='));
    if (auto it = at.find(name); it != at.end()) {
      out[it->second] = kv;
    } else {
      at.emplace(name, out.size());
      out.push_back(kv);
    }
  };
  for (const auto& kv : base) {
    const std::string_view name = std::string_view(kv).substr(0, kv.find('='));
    if (drop && drop(name)) continue;
    put(kv);
  }
  for (const auto& kv : add) put(kv);
  return out;
}

std::string lookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "";
  while (true) {
    const size_t colon = rest.find(':');
    const std::string dir(rest.substr(0, colon));
    // An empty or relative entry names the current folder, where anyone may have left a program
    // of that name: only absolute entries count.
    if (dir.starts_with("/")) {
      const std::string cand = dir + "/" + name;
      struct stat st {};
      if (::stat(cand.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(cand.c_str(), X_OK) == 0) {
        return cand;
      }
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return {};
}

}  // namespace qv
