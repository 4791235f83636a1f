/*
 * Finds a restic executable to run and checks that it is recent enough. EnsureBinary has two ways:
 * given a zip, it checks and unpacks it into the data folder and reuses the result afterwards;
 * without one, it looks in the package's lib folder and then in PATH. carriedZip returns nothing
 * here, so the one-argument form takes the second way. CheckVersion then runs a binary through
 * Repo::run and leaves judging its output to checkVersionText.
 */
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <memory>

#include "core/file.h"
#include "core/random.h"
#include "core/strings.h"
#include "platform/folders.h"
#include "platform/self_update.h"
#include "restic/restic.h"

namespace qv::restic {
namespace {

// The 32 digest bytes become 64 lowercase digits. EnsureBinary compares them as text, so the
// expected sum must be lowercase too.
std::string sha256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  return hexLower(std::string_view(reinterpret_cast<const char*>(md), n));
}

// Lets unique_ptr free the archive on each of EnsureBinary's early returns.
struct ArchiveCloser {
  void operator()(archive* a) const { archive_read_free(a); }
};

// Copies the current entry of `a` into `fd`.
Result<void> copyEntry(archive* a, int fd, const std::string& path) {
  const void* buf = nullptr;
  size_t size = 0;
  la_int64_t offset = 0;
  for (;;) {
    const int r = archive_read_data_block(a, &buf, &size, &offset);
    if (r == ARCHIVE_EOF) return ok();
    // Stricter than the header loop in EnsureBinary: a mere warning while reading data also fails,
    // since the bytes become a program.
    if (r != ARCHIVE_OK) return fail(Error(std::string("read zip: ") + archive_error_string(a)));
    const char* p = static_cast<const char*>(buf);
    while (size > 0) {
      const ssize_t w = ::write(fd, p, size);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return fail(osError("write", path, errno));
      p += w;
      size -= static_cast<size_t>(w);
    }
  }
}

}  // namespace

std::optional<Carried> carriedZip() { return std::nullopt; }

// "/usr/bin/quorvel" gives "/usr/lib/quorvel/restic". A path without a slash gives an empty
// string, which findInstalled skips.
std::string packagedPath(const std::string& exePath) {
  const size_t slash = exePath.rfind('/');
  if (slash == std::string::npos) return {};
  const std::string binDir = exePath.substr(0, slash);
  const size_t up = binDir.rfind('/');
  return (up == std::string::npos ? std::string() : binDir.substr(0, up)) + "/lib/quorvel/restic";
}

std::string findInstalled(const std::string& packaged) {
  struct stat st {};
  // The file type is checked because a folder can pass the X_OK test as well.
  if (!packaged.empty() && ::stat(packaged.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
      ::access(packaged.c_str(), X_OK) == 0) {
    return packaged;
  }
  return lookPath("restic");
}

Result<std::string> EnsureBinary(const std::string& dataDir) {
  return EnsureBinary(dataDir, carriedZip());
}

Result<std::string> EnsureBinary(const std::string& dataDir, const std::optional<Carried>& zip) {
  if (!zip) {
    auto exe = platform::executablePath();
    // Not knowing the program's own path is no error here; the search then covers PATH alone.
    std::string p = findInstalled(exe ? packagedPath(*exe) : std::string());
    if (p.empty()) {
      const std::string oa = platform::osArch();
      const size_t slash = oa.find('/');
      return fail(Error("restic is not bundled for " + oa.substr(0, slash) + "/" +
                        oa.substr(slash + 1) + " and not found in PATH"));
    }
    return p;
  }

  const std::string binDir = dataDir + "/bin";
  const std::string target = binDir + "/restic-" + std::string(kVersion) + ".exe";
  struct stat st {};
  // The version is part of the name, so another kVersion unpacks its own file. An empty file does
  // not count and is replaced.
  if (::stat(target.c_str(), &st) == 0 && st.st_size > 0) return target;

  if (sha256Hex(zip->Zip) != zip->SHA256) {
    return fail(Error("embedded restic archive checksum mismatch"));
  }

  std::unique_ptr<archive, ArchiveCloser> a(archive_read_new());
  archive_read_support_format_zip(a.get());
  // The archive reads straight from zip->Zip, which must stay unchanged until copyEntry is done.
  if (archive_read_open_memory(a.get(), zip->Zip.data(), zip->Zip.size()) != ARCHIVE_OK) {
    return fail(Error(std::string("open zip: ") + archive_error_string(a.get())));
  }
  bool found = false;
  for (;;) {
    archive_entry* e = nullptr;
    const int r = archive_read_next_header(a.get(), &e);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
      return fail(Error(std::string("read zip: ") + archive_error_string(a.get())));
    }
    const char* name = archive_entry_pathname(e);
    if (name != nullptr && asciiLower(name).ends_with(".exe")) {
      found = true;
      // Stopping here leaves the archive at this entry, and copyEntry reads the data from that
      // position. The first match wins.
      break;
    }
  }
  if (!found) return fail(Error("restic.exe not found in " + zip->Name));

  if (auto r = makeDirs(binDir, 0700); !r) return fail(r.error());
  // Unpacked under another name in the same folder and renamed when complete, so `target` never
  // appears half written. O_TRUNC clears what an interrupted run left.
  const std::string tmp = target + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
  if (fd < 0) return fail(osError("create", tmp, errno));
  auto copied = copyEntry(a.get(), fd, tmp);
  // A write error may show only at close, so a failed close counts as a failed copy; an earlier
  // copy error is the one reported.
  const int closeErr = ::close(fd) == 0 ? 0 : errno;
  if (copied && closeErr != 0) copied = fail(osError("close", tmp, closeErr));
  if (!copied) {
    ::unlink(tmp.c_str());
    return fail(copied.error());
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    const int e = errno;
    return fail(osError("rename", tmp, e));
  }
  return target;
}

// Takes the word after "restic ", here "0.19.1", and reads it as {0, 19, 1}. Text after the third
// number is ignored, so "0.19.1-dev" counts as 0.19.1. The word is cut at 40 characters to keep
// odd output out of the messages.
Result<std::string> checkVersionText(std::string_view out) {
  // "restic 0.19.1 compiled with go1.22 on linux/amd64"
  auto parse = [](std::string_view v, int (&n)[3]) {
    return std::sscanf(std::string(v).c_str(), "%d.%d.%d", &n[0], &n[1], &n[2]) == 3;
  };
  std::string_view rest = out;
  if (const size_t p = rest.find("restic "); p != std::string_view::npos) rest.remove_prefix(p + 7);
  const std::string found(rest.substr(0, std::min<size_t>(rest.find_first_of(" \n"), 40)));
  int have[3], need[3];
  parse(kMinVersion, need);
  if (!parse(found, have)) {
    return fail(Error("cannot tell the version of restic (it printed \"" +
                      std::string(out.substr(0, 80)) + "\"); version " +
                      std::string(kMinVersion) + " or newer is needed"));
  }
  // Compared number by number: 0.9.5 is older than 0.19.1, although as text it would sort after
  // it.
  if (std::lexicographical_compare(have, have + 3, need, need + 3)) {
    return fail(Error("restic " + found + " is too old: version " + std::string(kMinVersion) +
                      " or newer is needed"));
  }
  return found;
}

Result<std::string> CheckVersion(const Context& ctx, const std::string& bin) {
  Repo r;
  r.Bin = bin;
  // Without a line callback, run gathers the output and returns it.
  auto out = r.run(ctx, {}, {}, {"version"});
  if (!out) return fail(out.error());
  return checkVersionText(*out);
}

}  // namespace qv::restic
