// The program's start-up: data folder, configuration and fatal errors.
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <regex>

#include <gtest/gtest.h>

#include "core/file.h"
#include "app/startup.h"
#include "support/run_program.h"
#include "support/serve_process.h"
#include "support/temp_dir.h"

namespace qv::app {
namespace {

using qv::testing::runProgram;
using qv::testing::ServeProcess;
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
  ServeProcess serve(QV_PROGRAM, {}, {{"BACKUP_DATA_DIR", "./sub/data"}, {"BACKUP_SECRETS", "file"}}, dir.path());
  ASSERT_GT(serve.port(), 0) << serve.line();
  auto info = serve.call("AppService", "Info");
  ASSERT_EQ(info["ok"], true) << info;
  EXPECT_EQ(info["result"]["dataDir"], std::filesystem::canonical(dir.path()).string() + "/sub/data");
  EXPECT_TRUE(std::filesystem::is_directory(dir / "sub/data"));
}

TEST(Startup, QuitWithNoInstanceRunningChangesNothing) {
  TempDir dir;
  auto r = runProgram(QV_PROGRAM, {"--quit"}, {{"BACKUP_DATA_DIR", dir / "data"}}, dir.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(std::filesystem::exists(dir / "data/config.json"));
}

// A later start hands its arguments to the running instance and ends at once with status 0;
// "--quit" ends the running instance.
TEST(Startup, SecondStartHandsOverAndQuitEndsTheRunningInstance) {
  TempDir dir;
  const std::map<std::string, std::string> env = {{"BACKUP_DATA_DIR", dir / "data"}, {"BACKUP_SECRETS", "file"}};
  ServeProcess serve(QV_PROGRAM, {}, env, dir.path());
  ASSERT_GT(serve.port(), 0) << serve.line();

  auto again = runProgram(QV_PROGRAM, {}, env, dir.path());
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(serve.wait(std::chrono::milliseconds(300)), -1);  // still running

  // A second backend on the same data folder is refused; the first one goes on.
  auto second = runProgram(QV_PROGRAM, {"--serve"}, env, dir.path());
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.out, "");
  EXPECT_NE(second.err.find("another instance is running with this data folder"), std::string::npos) << second.err;
  EXPECT_EQ(serve.call("AppService", "Info")["ok"], true);

  // Another data folder is another instance: it does not meet this one.
  ServeProcess other(QV_PROGRAM, {}, {{"BACKUP_DATA_DIR", dir / "other"}, {"BACKUP_SECRETS", "file"}}, dir.path());
  EXPECT_GT(other.port(), 0) << other.line();
  EXPECT_NE(other.port(), serve.port());

  auto quit = runProgram(QV_PROGRAM, {"--quit"}, env, dir.path());
  EXPECT_EQ(quit.status, 0) << quit.err;
  EXPECT_EQ(serve.wait(std::chrono::seconds(5)), 0);
  EXPECT_EQ(other.wait(std::chrono::milliseconds(100)), -1);
}

TEST(Startup, HiddenRestartMarker) {
  struct Case {
    const char* what;
    std::optional<int> ageSeconds;  // nothing: no marker
    bool hidden;
  };
  const Case cases[] = {
      {"no marker", std::nullopt, false},
      {"fresh marker", 5, true},
      {"marker of 599 s", 599, true},
      {"marker of 601 s", 601, false},
      {"marker from the future", -30, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const Time now = Time::now();
    if (c.ageSeconds) {
      ASSERT_TRUE(writeFileAtomic(dir / "restart-hidden", "", 0600));
      const auto at = now - std::chrono::seconds(*c.ageSeconds);
      const timespec times[2] = {{at.unixNanos() / 1000000000, at.unixNanos() % 1000000000},
                                 {at.unixNanos() / 1000000000, at.unixNanos() % 1000000000}};
      ASSERT_EQ(utimensat(AT_FDCWD, (dir / "restart-hidden").c_str(), times, 0), 0);
    }
    EXPECT_EQ(TakeHiddenRestart(dir.path(), now), c.hidden);
    EXPECT_FALSE(std::filesystem::exists(dir / "restart-hidden"));
  }
}

}  // namespace
}  // namespace qv::app
