// The program's start-up: data folder, configuration and fatal errors.
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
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
  std::string deep = R"({"settings": {"language": )";
  deep.append(100'000, '[');
  deep.append(100'000, ']');
  deep += "}}";
  struct Case {
    const char* what;
    std::string text;
  };
  for (const Case& c : {Case{"a wrong type", R"({"settings": {"language": "en"}, "projects": [{"lastRun": {"files": 22.5}}]})"},
                        Case{"100,000 arrays deep", deep}}) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    std::filesystem::create_directory(dir / "data");
    ASSERT_TRUE(writeFileAtomic(dir / "data/config.json", c.text, 0600));
    auto r = runProgram(QV_PROGRAM, {}, {{"BACKUP_DATA_DIR", dir / "data"}}, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // The language was never read, so the text is the default's.
    const std::regex line(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} файл настроек повреждён \()" +
                          dir.path() + R"(/data/config\.json\): .*\n$)");
    EXPECT_TRUE(std::regex_match(r.err, line)) << r.err.substr(0, 500);
    EXPECT_EQ(*readFile(dir / "data/config.json"), c.text);
    EXPECT_FALSE(std::filesystem::exists(dir / "data/config.json.tmp"));
  }
}

// Frames that no page sends get clear answers, and the backend keeps serving the same socket.
TEST(Startup, HostileBridgeFramesGetErrorsAndTheBackendKeepsAnswering) {
  TempDir dir;
  ServeProcess serve(QV_PROGRAM, {}, {{"BACKUP_DATA_DIR", dir / "data"}, {"BACKUP_SECRETS", "file"}}, dir.path());
  ASSERT_GT(serve.port(), 0) << serve.line();
  const std::string self = "127.0.0.1:" + std::to_string(serve.port());
  qv::testing::WsClient ws;
  ASSERT_EQ(ws.open(serve.port(), "/bridge", self, "http://" + self), 101);
  ws.sendText(R"({"token":")" + serve.token() + R"("})");
  auto answer = [&ws]() -> json::Json {
    auto f = ws.read();
    if (!f || f->opcode != 1) return nullptr;
    auto j = json::parse(f->payload);
    return j ? *j : nullptr;
  };

  std::string deepArgs(100'000, '[');
  deepArgs.append(100'000, ']');
  struct Case {
    const char* what;
    std::string frame;
    const char* error;
  };
  for (const Case& c : {
           Case{"nested 100,000 deep", R"({"id":1,"service":"AppService","method":"Info","args":)" + deepArgs + "}",
                "сообщение вложено слишком глубоко"},
           Case{"args an object", R"({"id":1,"service":"AppService","method":"Info","args":{}})",
                "AppService.Info: аргументы должны быть списком"},
           Case{"args a string", R"({"id":1,"service":"AppService","method":"Info","args":"x"})",
                "AppService.Info: аргументы должны быть списком"},
           Case{"args null", R"({"id":1,"service":"AppService","method":"Info","args":null})",
                "AppService.Info: аргументы должны быть списком"},
           Case{"too many arguments", R"({"id":1,"service":"AppService","method":"SetLanguage","args":["en",1]})",
                "AppService.SetLanguage: ожидается аргументов: 1, получено: 2"},
           Case{"unknown operation", R"({"id":1,"service":"AppService","method":"Nope","args":[]})",
                "неизвестная операция: AppService.Nope"},
           Case{"service a number", R"({"id":1,"service":5,"method":"Info","args":[]})", "неверный вызов"},
           Case{"method missing", R"({"id":1,"service":"AppService","args":[]})", "неверный вызов"},
       }) {
    SCOPED_TRACE(c.what);
    ws.sendText(c.frame);
    auto a = answer();
    EXPECT_EQ(a["id"], 1) << a;
    EXPECT_EQ(a["ok"], false);
    EXPECT_EQ(a["error"], c.error);
    ws.sendText(R"({"id":2,"service":"AppService","method":"Info","args":[]})");
    auto info = answer();
    EXPECT_EQ(info["id"], 2);
    EXPECT_EQ(info["ok"], true) << info;
  }

  // Text that is not a whole JSON message names no call to answer: it is dropped and the socket
  // keeps serving. Bytes that are not UTF-8 break the WebSocket protocol itself: that socket
  // closes with "invalid frame payload data" and others stay open.
  for (const std::string& broken : {std::string(R"({"id":3,"service":"AppService","method":"Info","args":[)"),
                                    std::string("{\"id\":3,\"service\":\"AppService\",\"method\":\"Info\"")}) {
    SCOPED_TRACE(broken);
    ws.sendText(broken);
    ws.sendText(R"({"id":4,"service":"AppService","method":"Info","args":[]})");
    auto info = answer();
    EXPECT_EQ(info["id"], 4) << info;
    EXPECT_EQ(info["ok"], true) << info;
  }
  {
    qv::testing::WsClient bad;
    ASSERT_EQ(bad.open(serve.port(), "/bridge", self, "http://" + self), 101);
    bad.sendText(R"({"token":")" + serve.token() + R"("})");
    bad.sendText("{\"id\":5,\"service\":\"AppService\",\"method\":\"SetLanguage\",\"args\":[\"\xff\xfe\"]}");
    auto f = bad.read();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->opcode, 8);
    EXPECT_EQ(f->closeCode(), 1007);
  }

  // A message far larger than any call closes the socket with "message too big"; a frame that
  // announces more than the bridge ever holds ends the connection at once. Other sockets stay open.
  ws.sendText(R"({"id":3,"args":[")" + std::string(2 << 20, 'x') + R"("]})");
  auto closed = ws.read();
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->opcode, 8);
  EXPECT_EQ(closed->closeCode(), 1009);
  EXPECT_EQ(closed->payload.substr(2), "message too big");
  qv::testing::WsClient huge;
  ASSERT_EQ(huge.open(serve.port(), "/bridge", self, "http://" + self), 101);
  huge.sendText(R"({"token":")" + serve.token() + R"("})");
  huge.sendFrameHead(uint64_t(1) << 40);
  EXPECT_FALSE(huge.read().has_value());
  EXPECT_EQ(serve.call("AppService", "Info")["ok"], true);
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

// --version and --help print and end with status 0 without a display, a session bus or a data
// folder; --help names every option and environment variable, in the terminal's language.
TEST(Startup, VersionAndHelpNeedNothingAndChangeNothing) {
  TempDir dir;
  const std::map<std::string, std::string> bare = {{"BACKUP_DATA_DIR", dir / "data"}, {"DISPLAY", ""},
                                                   {"WAYLAND_DISPLAY", ""}, {"DBUS_SESSION_BUS_ADDRESS", ""},
                                                   {"LANGUAGE", ""}, {"LC_ALL", ""}, {"LC_MESSAGES", ""}};
  auto with = [&](std::map<std::string, std::string> extra) {
    extra.insert(bare.begin(), bare.end());
    return extra;
  };
  auto version = runProgram(QV_PROGRAM, {"--version"}, bare, dir.path());
  EXPECT_EQ(version.status, 0) << version.err;
  EXPECT_TRUE(std::regex_match(version.out, std::regex(R"(Quorvel \d+\.\d+\.\d+\n)"))) << version.out;
  EXPECT_EQ(version.err, "");

  struct Case {
    const char* lang;
    const char* first;
  };
  for (const Case& c : {Case{"C", "Usage: quorvel "}, Case{"en_GB.UTF-8", "Usage: quorvel "},
                        Case{"ru_RU.UTF-8", "Запуск: quorvel "}}) {
    SCOPED_TRACE(c.lang);
    auto help = runProgram(QV_PROGRAM, {"--hidden", "--help"}, with({{"LANG", c.lang}}), dir.path());
    EXPECT_EQ(help.status, 0) << help.err;
    EXPECT_EQ(help.err, "");
    EXPECT_TRUE(help.out.starts_with(c.first)) << help.out;
    for (const char* word : {"--hidden", "--serve", "--quit", "--version", "--help", "BACKUP_DATA_DIR",
                             "BACKUP_SECRETS", "QUORVEL_UPDATE_URL", "QUORVEL_TELEGRAM_URL", "QUORVEL_DEVTOOLS"}) {
      EXPECT_NE(help.out.find(word), std::string::npos) << word;
    }
  }
  // Every variable of the README's table is in the help.
  const std::string readme = *readFile(QV_SOURCE_DIR "/README.md");
  const std::string help = runProgram(QV_PROGRAM, {"--help"}, bare, dir.path()).out;
  const std::regex row(R"(\n\| `([A-Z_]+)` \|)");
  int rows = 0;
  for (std::sregex_iterator it(readme.begin(), readme.end(), row), end; it != end; ++it, ++rows) {
    EXPECT_NE(help.find((*it)[1].str()), std::string::npos) << (*it)[1].str();
  }
  EXPECT_GE(rows, 5);
  EXPECT_FALSE(std::filesystem::exists(dir / "data"));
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
