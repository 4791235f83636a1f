// Which file names the disk under a folder can store. The working copy keeps the server's names
// wherever its disk can hold them; on disks made for Windows (and in folders that ignore letter
// case) it has to change some of them.
#pragma once

#include <string>
#include <string_view>

namespace qv::platform {

struct NameRules {
  // Names that differ only in letter case are one name there.
  bool foldCase = false;
  // Windows names: no control characters or <>:"\|?*, no trailing dot or space, no device names
  // (CON, AUX, COM1…).
  bool windowsNames = false;
  // What decided it, for messages and tests: "ext2/ext3/ext4", "vfat", "fuseblk", "probe"…
  std::string_view fileSystem;
};

// The rules for names made inside `folder`, which must exist. Whatever cannot be learned gives
// both restrictions, which every disk accepts. On Windows every local disk needs both; here the
// file system decides: case-sensitive POSIX file systems keep every name byte for byte (only "/"
// and NUL are impossible), FAT, exFAT, NTFS and SMB get both, and a case-folding folder folds case.
// An unknown file system is probed with two temporary files in `folder`.
NameRules nameRulesFor(const std::string& folder);

}  // namespace qv::platform
