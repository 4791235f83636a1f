// The file system under a folder, from statfs(2): its type number tells most; a FUSE mount is
// looked up in /proc/self/mountinfo (ntfs-3g and exfat-fuse are "fuseblk"); anything else is
// probed.
#include "platform/names.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <string>

#include "core/fd.h"
#include "core/random.h"
#include "core/strings.h"

#ifndef FS_CASEFOLD_FL
#define FS_CASEFOLD_FL 0x40000000
#endif

namespace qv::platform {
namespace {

constexpr NameRules strict(std::string_view fs) { return {.foldCase = true, .windowsNames = true, .fileSystem = fs}; }
constexpr NameRules posix(std::string_view fs) { return {.foldCase = false, .windowsNames = false, .fileSystem = fs}; }

struct Known {
  uint64_t magic;
  std::string_view name;
  bool windows;
};

constexpr Known kKnown[] = {
    {0xEF53, "ext2/ext3/ext4", false},
    {0x58465342, "xfs", false},
    {0x9123683E, "btrfs", false},
    {0x01021994, "tmpfs", false},
    {0x858458F6, "ramfs", false},
    {0x2FC12FC1, "zfs", false},
    {0xF2F52010, "f2fs", false},
    {0x794C7630, "overlayfs", false},
    {0x52654973, "reiserfs", false},
    {0x3153464A, "jfs", false},
    {0x3434, "nilfs", false},
    {0xCA451A4E, "bcachefs", false},
    {0xF15F, "ecryptfs", false},
    {0x4D44, "vfat", true},
    {0x2011BAB0, "exfat", true},
    {0x5346544E, "ntfs", true},
    {0xFF534D42, "cifs", true},
    {0xFE534D42, "smb2", true},
    {0x517B, "smb", true},
};
constexpr uint64_t kFuseMagic = 0x65735546;

// The case-folding attribute (ext4, f2fs, tmpfs: chattr +F).
bool caseFolding(const std::string& folder) {
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return false;
  int flags = 0;
  if (::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) != 0) return false;
  return (static_cast<unsigned>(flags) & FS_CASEFOLD_FL) != 0;
}

// The type that mountinfo gives the mount of device `dev` ("fuseblk", "fuse.sshfs"), or "".
std::string mountType(dev_t dev) {
  std::ifstream in("/proc/self/mountinfo");
  const std::string want = std::to_string(major(dev)) + ":" + std::to_string(minor(dev));
  std::string line;
  // Bounded: a line is a mount, and no system has this many.
  for (int n = 0; n < 100000 && std::getline(in, line); ++n) {
    const auto fields = split(line, ' ');
    if (fields.size() < 7 || fields[2] != want) continue;
    for (size_t i = 6; i + 1 < fields.size(); ++i) {
      if (fields[i] == "-") return std::string(fields[i + 1]);
    }
  }
  return {};
}

// Creates and removes a temporary file; whether that worked.
bool tryCreate(int dir, const std::string& name) {
  UniqueFd f(::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (f.get() < 0) return false;
  ::unlinkat(dir, name.c_str(), 0);
  return true;
}

// Tries the names themselves. The temporary names carry the prefix that a scan of the working
// copy deletes, so a crash leaves nothing behind for long.
NameRules probe(const std::string& folder) {
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  auto bytes = randomBytes(6);
  if (dir.get() < 0 || !bytes) return strict("probe");
  const std::string base = ".~qvtmp-" + hexLower(*bytes) + "-probe";
  NameRules r = posix("probe");
  const std::string lower = base + "-case";
  UniqueFd f(::openat(dir.get(), lower.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (f.get() < 0) return strict("probe");
  std::string upper = lower;
  for (char& c : upper) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  struct stat st {};
  r.foldCase = ::fstatat(dir.get(), upper.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  ::unlinkat(dir.get(), lower.c_str(), 0);
  r.windowsNames = !tryCreate(dir.get(), base + "-a:b*c?\x01 .");
  return r;
}

}  // namespace

NameRules nameRulesFor(const std::string& folder) {
  struct statfs sf {};
  struct stat st {};
  if (::statfs(folder.c_str(), &sf) != 0 || ::stat(folder.c_str(), &st) != 0) return strict("unknown");
  const auto magic = static_cast<uint64_t>(static_cast<uint32_t>(sf.f_type));
  for (const Known& k : kKnown) {
    if (k.magic != magic) continue;
    if (k.windows) return strict(k.name);
    NameRules r = posix(k.name);
    r.foldCase = caseFolding(folder);
    return r;
  }
  // A FUSE file system on a block device is a Windows disk: ntfs-3g or exfat-fuse.
  if (magic == kFuseMagic && mountType(st.st_dev) == "fuseblk") return strict("fuseblk");
  return probe(folder);
}

}  // namespace qv::platform
