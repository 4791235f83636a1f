/*
 * Replaces files through a temporary name, reads whole files and prepares folders, reporting
 * failures as errors worded from errno. The writeFileAtomic overloads end in the one that takes a
 * producer, whose order matters: write, sync, close, rename, sync the folder. Syncing before the
 * rename keeps a crash from leaving the final name on data that never reached the disk.
 */
#include "core/file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/fd.h"

namespace qv {
namespace {

}  // namespace

Error osError(std::string_view op, const std::string& path, int err) {
  std::string text = fmt::format("{} {}: {}", op, path, std::strerror(err));
  // Only ENOENT gets an identity; other codes can be told apart by their text alone.
  if (err == ENOENT) return Error::withId(ErrNotExist, std::move(text));
  return Error(std::move(text));
}

bool isNotExist(const Error& err) { return is(err, ErrNotExist); }

Result<void> writeFileAtomic(const std::string& path, mode_t mode, const std::string& tmpPath,
                             const std::function<Result<void>(const FilePut& put)>& produce) {
  // O_NOFOLLOW makes the open fail when the temporary name is a symbolic link, instead of
  // truncating the file it points to.
  UniqueFd fd(::open(tmpPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode));
  if (fd.get() < 0) return fail(osError("open", tmpPath, errno));
  auto failWith = [&](std::string_view op, int err) {
    ::unlink(tmpPath.c_str());
    return fail(osError(op, tmpPath, err));
  };
  // A leftover temporary file keeps its old mode through O_CREAT; set the one asked for.
  if (::fchmod(fd.get(), mode) != 0) return failWith("chmod", errno);
  auto writeAll = [&](std::string_view data) -> Result<void> {
    const char* p = data.data();
    size_t left = data.size();
    // write may take fewer bytes than asked, so go on from where it stopped; a call interrupted by
    // a signal is repeated.
    while (left > 0) {
      ssize_t n = ::write(fd.get(), p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(osError("write", tmpPath, errno));
      }
      p += n;
      left -= static_cast<size_t>(n);
    }
    return ok();
  };
  constexpr size_t kBuffer = 64 * 1024;
  std::string buf;
  const FilePut put = [&](std::string_view data) -> Result<void> {
    // With 60000 bytes held, a piece of 10000 would pass 65536, so the 60000 go out first and the
    // piece starts a new buffer. A piece larger than the whole buffer is written directly, after
    // the flush, which keeps the order.
    if (buf.size() + data.size() > kBuffer) {
      if (auto w = writeAll(buf); !w) return w;
      buf.clear();
      if (data.size() > kBuffer) return writeAll(data);
    }
    buf.append(data);
    return ok();
  };
  auto produced = produce(put);
  if (produced) produced = writeAll(buf);
  if (!produced) {
    ::unlink(tmpPath.c_str());
    return produced;
  }
  if (::fsync(fd.get()) != 0) return failWith("sync", errno);
  // release() empties `fd` first, so its destructor does not close the same number a second time.
  if (::close(fd.release()) != 0) return failWith("close", errno);
  if (::rename(tmpPath.c_str(), path.c_str()) != 0) {
    // The unlink below may change errno, so the rename's code is kept first.
    int err = errno;
    ::unlink(tmpPath.c_str());
    return fail(Error(fmt::format("rename {} {}: {}", tmpPath, path, std::strerror(err))));
  }
  // The rename itself must reach the disk too.
  const std::string dir = std::filesystem::path(path).parent_path().string();
  UniqueFd dfd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dfd.get() >= 0 && ::fsync(dfd.get()) != 0 && errno != EINVAL) {
    return fail(osError("sync", dir, errno));
  }
  return ok();
}

Result<void> writeFileAtomic(const std::string& path, std::string_view data, mode_t mode,
                             const std::string& tmpPath) {
  return writeFileAtomic(path, mode, tmpPath, [&](const FilePut& put) { return put(data); });
}

Result<void> writeFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  return writeFileAtomic(path, data, mode, path + ".tmp");
}

Result<std::string> readFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return fail(osError("open", path, errno));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(osError("read", path, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Result<void> makeDirs(const std::string& path, mode_t mode) {
  std::filesystem::path p(path);
  std::filesystem::path cur;
  for (const auto& part : p) {
    cur /= part;
    if (cur == cur.root_path()) continue;
    if (::mkdir(cur.c_str(), mode) != 0) {
      int err = errno;
      struct stat st {};
      // stat follows links, so a link to a folder is accepted. Anything else under that name is
      // reported as ENOTDIR.
      if (err == EEXIST && ::stat(cur.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
      return fail(osError("mkdir", cur.string(), err == EEXIST ? ENOTDIR : err));
    }
  }
  return ok();
}

Result<void> closeToOthers(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return errno == ENOENT ? ok() : fail(osError("stat", path, errno));
  if ((st.st_mode & 077) == 0) return ok();
  // Keeps the owner's bits and drops the rest: 0755 becomes 0700, 0550 becomes 0500.
  if (::chmod(path.c_str(), st.st_mode & 0700) != 0) return fail(osError("chmod", path, errno));
  return ok();
}

Result<void> makePrivateDir(const std::string& path) {
  if (auto r = makeDirs(path, 0700); !r) return r;
  // makeDirs leaves the mode of an existing folder alone, so the last one is tightened here.
  return closeToOthers(path);
}

}  // namespace qv
