#include "core/file.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace qv {
namespace {

mode_t modeOf(const std::string& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(AtomicWrite, ReplacesTheFileWithTheRequestedMode) {
  testing::TempDir dir;
  const std::string path = dir / "config.json";
  ASSERT_TRUE(writeFileAtomic(path, "old", 0644));
  // A stale temporary file with other bits is overwritten and its mode corrected.
  ASSERT_TRUE(writeFileAtomic(dir / "stale", "x", 0666));
  std::filesystem::rename(dir / "stale", dir / "config.json.tmp");
  ASSERT_TRUE(writeFileAtomic(path, "new", 0600, dir / "config.json.tmp"));
  EXPECT_EQ(*readFile(path), "new");
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_FALSE(std::filesystem::exists(dir / "config.json.tmp"));
}

TEST(AtomicWrite, FailureLeavesTheOldFileWhole) {
  testing::TempDir dir;
  const std::string path = dir / "config.json";
  ASSERT_TRUE(writeFileAtomic(path, "old", 0600));
  // The temporary name is taken by a folder: the write cannot even start.
  std::filesystem::create_directory(dir / "config.json.tmp");
  auto r = writeFileAtomic(path, "new", 0600, dir / "config.json.tmp");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("config.json.tmp"), std::string::npos);
  EXPECT_EQ(*readFile(path), "old");
}

TEST(Files, MissingFileIsRecognisedAndFoldersAreMadeWithTheirMode) {
  testing::TempDir dir;
  auto r = readFile(dir / "nope");
  ASSERT_FALSE(r);
  EXPECT_TRUE(isNotExist(r.error()));
  EXPECT_FALSE(isNotExist(readFile(dir.path()).error()));  // a folder is not a file

  ASSERT_TRUE(makeDirs(dir / "a/b/c", 0700));
  EXPECT_EQ(modeOf(dir / "a/b"), 0700u);
  EXPECT_TRUE(makeDirs(dir / "a/b/c", 0700));  // again: nothing to do
  ASSERT_TRUE(writeFileAtomic(dir / "file", "x", 0600));
  EXPECT_FALSE(makeDirs(dir / "file/sub", 0700));
}

}  // namespace
}  // namespace qv
