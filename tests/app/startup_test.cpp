// The program's start-up: data folder, configuration and fatal errors.
#include <filesystem>
#include <regex>

#include <gtest/gtest.h>

#include "core/file.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

namespace qv::app {
namespace {

using qv::testing::runProgram;
using qv::testing::TempDir;

TEST(Startup, CorruptConfigurationEndsWithStatusOneAndLeavesTheFile) {
  TempDir dir;
  std::filesystem::create_directory(dir / "data");
  const std::string bad = R"({"settings": {"language": "en"}, "projects": [{"lastRun": {"files": 22.5}}]})";
  ASSERT_TRUE(writeFileAtomic(dir / "data/config.json", bad, 0600));
  auto r = runProgram(QV_PROGRAM, {}, {{"BACKUP_DATA_DIR", dir / "data"}}, dir.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  // The language was never read, so the text is the default's.
  const std::regex line(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} файл настроек повреждён \()" +
                        dir.path() + R"(/data/config\.json\): .*\n$)");
  EXPECT_TRUE(std::regex_match(r.err, line)) << r.err;
  EXPECT_EQ(*readFile(dir / "data/config.json"), bad);
  EXPECT_FALSE(std::filesystem::exists(dir / "data/config.json.tmp"));
}

TEST(Startup, RelativeDataFolderBecomesAbsolute) {
  TempDir dir;
  auto r = runProgram(QV_PROGRAM, {"--hidden"}, {{"BACKUP_DATA_DIR", "./sub/data"}}, dir.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find(std::filesystem::canonical(dir.path()).string() + "/sub/data"), std::string::npos)
      << r.out;
  EXPECT_TRUE(std::filesystem::is_directory(dir / "sub/data"));

  // --quit with no running instance ends at once with status 0.
  r = runProgram(QV_PROGRAM, {"--quit"}, {{"BACKUP_DATA_DIR", "./sub/data"}}, dir.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
}

}  // namespace
}  // namespace qv::app
