// Makes one file impossible to remove while the object lives, as a read-only or failing disk
// would: as root (who may remove anything) through the file's immutable flag, otherwise by
// taking the write permission off its folder. ok() tells whether it worked.
#pragma once

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace qv::testing {

class Undeletable {
 public:
  explicit Undeletable(std::string path) : path_(std::move(path)) {
    if (::geteuid() == 0) {
      ok_ = setImmutable(true);
    } else {
      const std::string dir = std::filesystem::path(path_).parent_path().string();
      ok_ = ::chmod(dir.c_str(), 0500) == 0;
    }
  }
  ~Undeletable() {
    if (!ok_) return;
    if (::geteuid() == 0) {
      setImmutable(false);
    } else {
      ::chmod(std::filesystem::path(path_).parent_path().c_str(), 0700);
    }
  }
  Undeletable(const Undeletable&) = delete;
  Undeletable& operator=(const Undeletable&) = delete;

  bool ok() const { return ok_; }

 private:
  bool setImmutable(bool on) {
    const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (done) {
      flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
      done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return done;
  }

  std::string path_;
  bool ok_ = false;
};

}  // namespace qv::testing
