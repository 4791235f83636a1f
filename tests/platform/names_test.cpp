// The name rules of a folder's disk: the disk the tests run on keeps every name; what cannot be
// looked at gets the strict rules; a case-folding folder folds case where the disk offers it.
// A mounted FAT or exFAT disk is tried by the backup's own tests (backup/sync_test.cpp).
#include "platform/names.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

#ifndef FS_CASEFOLD_FL
#define FS_CASEFOLD_FL 0x40000000
#endif

namespace qv::platform {
namespace {

using qv::testing::TempDir;

TEST(NameRules, PosixDiskKeepsEveryNameAndTheUnknownGetsBothRules) {
  TempDir dir;
  const NameRules here = nameRulesFor(dir.path());
  EXPECT_FALSE(here.foldCase) << here.fileSystem;
  EXPECT_FALSE(here.windowsNames) << here.fileSystem;
  EXPECT_FALSE(here.fileSystem.empty());
  // Nothing of a probe is left behind.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));

  const NameRules missing = nameRulesFor(dir / "missing");
  EXPECT_TRUE(missing.foldCase && missing.windowsNames);
}

TEST(NameRules, CaseFoldingFolderFoldsCase) {
  TempDir dir;
  const std::string folded = dir / "folded";
  std::filesystem::create_directory(folded);
  const int fd = ::open(folded.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  int flags = 0;
  const bool set = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 &&
                   (flags |= FS_CASEFOLD_FL, ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0);
  ::close(fd);
  if (!set) GTEST_SKIP() << "this disk has no case-folding folders (ext4 or f2fs made with -O casefold)";
  const NameRules r = nameRulesFor(folded);
  EXPECT_TRUE(r.foldCase);
  EXPECT_FALSE(r.windowsNames);
}

}  // namespace
}  // namespace qv::platform
