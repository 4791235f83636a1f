#include "shell/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <glib.h>

#include "core/file.h"

namespace qv::shell {

namespace {

constexpr size_t kMaxMessage = 64 * 1024;
constexpr int kIoTimeoutMs = 5000;

Result<sockaddr_un> addressOf(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr.sun_path)) return fail(Error("single instance: socket path too long: " + path));
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return addr;
}

bool sameUser(int fd) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == getuid();
}

// Writes all of `data`, waiting at most kIoTimeoutMs for the peer each time.
bool writeAll(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    pollfd p{fd, POLLOUT, 0};
    if (poll(&p, 1, kIoTimeoutMs) <= 0) return false;
    ssize_t n = send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// Arguments travel NUL-terminated, one after another; the sender ends with shutdown(SHUT_WR).
std::string encodeArgs(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) {
    out += a;
    out.push_back('\0');
  }
  return out;
}

std::optional<std::vector<std::string>> readArgs(int fd) {
  std::string buf;
  char chunk[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, kIoTimeoutMs) <= 0) return std::nullopt;
    ssize_t n = recv(fd, chunk, sizeof(chunk), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    buf.append(chunk, static_cast<size_t>(n));
    if (buf.size() > kMaxMessage) return std::nullopt;
  }
  std::vector<std::string> args;
  size_t start = 0;
  for (size_t i = 0; i < buf.size(); ++i) {
    if (buf[i] == '\0') {
      args.emplace_back(buf, start, i - start);
      start = i + 1;
    }
  }
  if (start != buf.size()) return std::nullopt;  // cut short
  return args;
}

// Connects to a running instance; nothing when none listens there.
Result<int> connectTo(const std::string& path) {
  auto addr = addressOf(path);
  if (!addr) return fail(addr.error());
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(osError("single instance: socket", path, errno));
  if (connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) != 0) {
    int e = errno;
    close(fd);
    return fail(osError("single instance: connect", path, e));
  }
  return fd;
}

}  // namespace

std::string socketPathFor(const std::string& appID, const std::string& dataDir) {
  gchar* digest = g_compute_checksum_for_string(G_CHECKSUM_SHA256, dataDir.c_str(), -1);
  std::string name = appID + "-" + std::string(digest, 16) + ".sock";
  g_free(digest);
  return std::string(g_get_user_runtime_dir()) + "/" + name;
}

SingleInstance::SingleInstance(std::string path, int fd, int lockFd, OnSecond onSecond)
    : path_(std::move(path)), fd_(fd), lockFd_(lockFd), onSecond_(std::move(onSecond)) {
  if (pipe2(wake_, O_CLOEXEC) != 0) wake_[0] = wake_[1] = -1;
  thread_ = std::jthread([this](std::stop_token st) { serve(st); });
}

SingleInstance::~SingleInstance() {
  thread_.request_stop();
  if (wake_[1] >= 0) {
    char b = 1;
    [[maybe_unused]] auto n = write(wake_[1], &b, 1);
  }
  if (thread_.joinable()) thread_.join();
  unlink(path_.c_str());
  close(fd_);
  for (int f : wake_) {
    if (f >= 0) close(f);
  }
  if (lockFd_ >= 0) close(lockFd_);  // releases the lock last, after the socket is gone
}

void SingleInstance::serve(std::stop_token st) {
  while (!st.stop_requested()) {
    pollfd p[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    int n = poll(p, wake_[0] >= 0 ? 2 : 1, 500);
    if (n < 0 && errno != EINTR) return;
    if (n <= 0 || !(p[0].revents & POLLIN)) continue;
    int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    if (sameUser(c)) {
      if (auto args = readArgs(c)) {
        writeAll(c, "ok");
        close(c);
        if (onSecond_) onSecond_(std::move(*args));
        continue;
      }
    }
    close(c);
  }
}

Result<std::unique_ptr<SingleInstance>> SingleInstance::listen(const std::string& socketPath, OnSecond onSecond,
                                                               int lockFd) {
  auto addr = addressOf(socketPath);
  if (!addr) return fail(addr.error());
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(osError("single instance: socket", socketPath, errno));
  unlink(socketPath.c_str());  // a socket left by an instance that crashed
  // The socket is made owner-only from the start.
  mode_t old = umask(077);
  int rc = bind(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr));
  umask(old);
  if (rc != 0 || ::listen(fd, 8) != 0) {
    int e = errno;
    close(fd);
    return fail(osError("single instance: listen", socketPath, e));
  }
  return std::unique_ptr<SingleInstance>(new SingleInstance(socketPath, fd, lockFd, std::move(onSecond)));
}

bool instanceRunning(const std::string& socketPath) {
  const std::string lockPath = socketPath + ".lock";
  const int fd = open(lockPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  const bool held = flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  close(fd);  // also gives up the shared lock taken when none runs
  return held;
}

Result<std::variant<HandedOver, Acquired>> acquire(const std::string& socketPath,
                                                    const std::vector<std::string>& args,
                                                    SingleInstance::OnSecond onSecond, bool handOver) {
  // The lock file serialises starts: two programs starting at once cannot both decide that no
  // instance runs. The running instance holds it for its whole life.
  const std::string lockPath = socketPath + ".lock";
  if (auto dir = lockPath.substr(0, lockPath.rfind('/')); !dir.empty()) {
    if (auto r = makeDirs(dir, 0700); !r) return fail(r.error());
  }
  int lockFd = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lockFd < 0) return fail(osError("single instance: open", lockPath, errno));

  for (int attempt = 0; attempt < 50; ++attempt) {
    if (flock(lockFd, LOCK_EX | LOCK_NB) == 0) {
      auto inst = SingleInstance::listen(socketPath, std::move(onSecond), lockFd);
      if (!inst) {
        close(lockFd);
        return fail(inst.error());
      }
      return std::variant<HandedOver, Acquired>(std::move(*inst));
    }
    if (!handOver) {
      // A look from instanceRunning holds the lock for a moment only; a running instance holds it
      // still after these few tries.
      if (attempt < 5) {
        g_usleep(20 * 1000);
        continue;
      }
      close(lockFd);
      return fail(Error(ErrAlreadyRunning));
    }
    // Another instance holds the lock: hand the arguments over.
    auto fd = connectTo(socketPath);
    if (fd) {
      bool sent = sameUser(*fd) && writeAll(*fd, encodeArgs(args)) && shutdown(*fd, SHUT_WR) == 0;
      std::string ack;
      if (sent) {
        char b[8];
        pollfd p{*fd, POLLIN, 0};
        if (poll(&p, 1, kIoTimeoutMs) > 0) {
          ssize_t n = recv(*fd, b, sizeof(b), 0);
          if (n > 0) ack.assign(b, static_cast<size_t>(n));
        }
      }
      close(*fd);
      if (ack == "ok") {
        close(lockFd);
        return std::variant<HandedOver, Acquired>(HandedOver{});
      }
    }
    // The other instance is still starting (locked, not yet listening) or just ending.
    g_usleep(100 * 1000);
  }
  close(lockFd);
  return fail(Error("single instance: another instance holds " + lockPath + " but does not answer"));
}

}  // namespace qv::shell
