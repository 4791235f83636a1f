/*
 * Writes a new program file under a temporary name next to the executable and deletes it again
 * unless the owner takes it over. The calls go create, write, finish, release. Ownership is held
 * in fd_ and path_: closing, moving and releasing leave -1 and an empty string behind, so discard,
 * which the destructor and move assignment also run, touches only what the object still holds.
 */
#include "platform/self_update.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>

#include "core/random.h"

namespace qv::platform {
namespace {

Error ioError(const std::string& what, const std::string& path, int err) {
  std::string text = "update: " + what + " " + path + ": " + std::strerror(err);
  if (err == EACCES || err == EPERM || err == EROFS) {
    return Error::withId(ErrNoWrite, std::move(text));
  }
  return Error(std::move(text));
}

// "/opt/app/qv" gives "/opt/app", "/qv" gives "/", and a bare "qv" gives ".".
std::string folderOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

Result<std::string> executablePath() {
  static const Result<std::string> path = []() -> Result<std::string> {
    std::string buf(4096, '\0');
    const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return fail(Error(std::string("cannot read /proc/self/exe: ") + std::strerror(errno)));
    // readlink cuts a long path without an error, so a completely filled buffer may hold only part
    // of it and is refused.
    if (static_cast<size_t>(n) >= buf.size()) return fail(Error("the program's path is too long"));
    buf.resize(static_cast<size_t>(n));
    return buf;
  }();
  return path;
}

Result<StagedFile> StagedFile::create(const std::string& exePath) {
  struct stat st{};
  if (::stat(exePath.c_str(), &st) != 0) return fail(ioError("cannot read", exePath, errno));
  const mode_t mode = st.st_mode & 0777;  // no set-user-ID, set-group-ID or sticky bit
  const std::string dir = folderOf(exePath);
  for (int attempt = 0; attempt < 8; ++attempt) {
    auto rnd = randomBytes(6);
    if (!rnd) return fail(rnd.error());
    std::string path = dir + "/.~qvtmp-" + hexLower(*rnd);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return fail(ioError("cannot create a file in", dir, errno));
    }
    // From here f owns the file, so a failing fchmod closes and deletes it on return.
    StagedFile f(std::move(path), fd);
    // The umask may have taken bits away; the new program gets the old one's permissions.
    if (::fchmod(fd, mode) != 0) return fail(ioError("cannot set the mode of", f.path_, errno));
    return f;
  }
  return fail(Error("update: cannot find a free temporary name in " + dir));
}

StagedFile::StagedFile(StagedFile&& o) noexcept
    : path_(std::exchange(o.path_, {})), fd_(std::exchange(o.fd_, -1)), written_(o.written_) {}

StagedFile& StagedFile::operator=(StagedFile&& o) noexcept {
  if (this != &o) {
    discard();
    path_ = std::exchange(o.path_, {});
    fd_ = std::exchange(o.fd_, -1);
    written_ = o.written_;
  }
  return *this;
}

StagedFile::~StagedFile() { discard(); }

Result<void> StagedFile::write(std::string_view data) {
  if (fd_ < 0) return fail(Error("update: the staged file is closed"));
  // The kernel may take less than it was given: if 4 of 10 bytes go, the next round offers the
  // other 6. After an error the file can hold part of `data`, counted in written_.
  while (!data.empty()) {
    const ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(ioError("cannot write", path_, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
    written_ += n;
  }
  return ok();
}

Result<void> StagedFile::finish() {
  if (fd_ < 0) return fail(Error("update: the staged file is closed"));
  // fd_ is given up first, so even a failed sync leaves nothing to close twice. path_ stays, and
  // the file is still deleted unless release follows.
  const int fd = std::exchange(fd_, -1);
  const bool synced = ::fsync(fd) == 0;
  // Saved because close can overwrite errno.
  const int syncErr = errno;
  const bool closed = ::close(fd) == 0;
  if (!synced) return fail(ioError("cannot sync", path_, syncErr));
  if (!closed) return fail(ioError("cannot close", path_, errno));
  return ok();
}

void StagedFile::discard() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  if (!path_.empty()) ::unlink(std::exchange(path_, {}).c_str());
}

std::string StagedFile::release() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  return std::exchange(path_, {});
}

}  // namespace qv::platform
