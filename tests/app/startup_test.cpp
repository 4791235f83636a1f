// The program's start-up: data folder, configuration and fatal errors.
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <variant>

#include <gtest/gtest.h>

#include "core/file.h"
#include "app/startup.h"
#include "i18n/catalog.h"
#include "peers/net.h"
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
    for (const char* word : {"--hidden", "--serve", "--port", "--serve-url", "--quit", "--version", "--help",
                             "BACKUP_DATA_DIR", "BACKUP_SECRETS", "QUORVEL_UPDATE_URL", "QUORVEL_TELEGRAM_URL",
                             "QUORVEL_DEVTOOLS"}) {
      EXPECT_NE(help.out.find(word), std::string::npos) << word;
    }
  }
  // Every variable of the README's table and every option of its table is in the help and in the
  // man page (where roff writes each "-" as "\-").
  const std::string readme = *readFile(QV_SOURCE_DIR "/README.md");
  std::string man = *readFile(QV_SOURCE_DIR "/packaging/quorvel.1");
  for (size_t at = 0; (at = man.find("\\-", at)) != std::string::npos;) man.erase(at, 1);
  const std::string help = runProgram(QV_PROGRAM, {"--help"}, bare, dir.path()).out;
  const std::regex row(R"(\n\| `([A-Z_]+)` \|)");
  int rows = 0;
  for (std::sregex_iterator it(readme.begin(), readme.end(), row), end; it != end; ++it, ++rows) {
    EXPECT_NE(help.find((*it)[1].str()), std::string::npos) << (*it)[1].str();
    EXPECT_NE(man.find((*it)[1].str()), std::string::npos) << "man page: " << (*it)[1].str();
  }
  EXPECT_GE(rows, 5);
  // Each option in the commands of the README's table is an item of the man page's list.
  const std::regex command(R"(\n\| `(quorvel [^`]*)` \|)"), word(R"(--[a-z-]+)");
  int options = 0;
  for (std::sregex_iterator it(readme.begin(), readme.end(), command), end; it != end; ++it) {
    const std::string cmd = (*it)[1].str();
    for (std::sregex_iterator w(cmd.begin(), cmd.end(), word); w != end; ++w, ++options) {
      const std::regex item("\n\\.B[IR]? " + w->str() + "[ \n]");
      EXPECT_TRUE(std::regex_search(man, item)) << "man page: " << w->str();
    }
  }
  EXPECT_GE(options, 7);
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

// The command line: the words of each case, and the options or the catalog key of the refusal.
TEST(Startup, ParseArgs) {
  struct Case {
    std::vector<std::string_view> args;
    std::variant<Options, const char*> want;
  };
  const Case cases[] = {
      {{}, Options{}},
      {{"--hidden", "--something-a-desktop-adds"}, Options{.hidden = true}},
      {{"--serve"}, Options{.serve = true}},
      {{"--serve", "--port", "8765"}, Options{.serve = true, .port = 8765}},
      {{"--port=1", "--serve"}, Options{.serve = true, .port = 1}},
      {{"--serve", "--port", "65535"}, Options{.serve = true, .port = 65535}},
      {{"--serve-url"}, Options{.serveURL = true}},
      {{"--quit"}, Options{.quit = true}},
      {{"--serve", "--port"}, "app.badPort"},
      {{"--serve", "--port", "0"}, "app.badPort"},
      {{"--serve", "--port", "65536"}, "app.badPort"},
      {{"--serve", "--port", "-1"}, "app.badPort"},
      {{"--serve", "--port", "80x"}, "app.badPort"},
      {{"--serve", "--port", " 80"}, "app.badPort"},
      {{"--serve", "--port", "99999999999999999999"}, "app.badPort"},
      {{"--serve", "--port=", "8765"}, "app.badPort"},
      {{"--serve", "--port", "--hidden"}, "app.badPort"},
      {{"--port", "8765"}, "app.portNeedsServe"},
      {{"--hidden", "--port", "8765"}, "app.portNeedsServe"},
  };
  for (const auto& c : cases) {
    std::string words;
    for (auto a : c.args) words += std::string(a) + " ";
    SCOPED_TRACE(words);
    auto got = ParseArgs(c.args);
    if (const auto* want = std::get_if<Options>(&c.want)) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(got->hidden, want->hidden);
      EXPECT_EQ(got->quit, want->quit);
      EXPECT_EQ(got->serve, want->serve);
      EXPECT_EQ(got->serveURL, want->serveURL);
      EXPECT_EQ(got->port, want->port);
    } else {
      ASSERT_FALSE(got);
      const auto* key = as<i18n::MessageKey>(got.error());
      ASSERT_NE(key, nullptr) << got.error().text();
      EXPECT_EQ(key->key, std::get<const char*>(c.want));
    }
  }
}

// The address file is read only while an instance runs, only when it is this user's own regular
// file that nobody else may read, and only as far as its first line.
TEST(Startup, ServeURLFileIsReadOnlyWhenItIsTheOwnersAlone) {
  const std::string line = "http://127.0.0.1:8765/#token=" + std::string(64, 'a');
  TempDir dir;
  const std::string path = dir / kServeURLFile;
  ASSERT_TRUE(WriteServeURL(dir.path(), line));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto got = ReadServeURL(dir.path(), true);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, line);
  EXPECT_FALSE(ReadServeURL(dir.path(), false)) << "no instance runs";

  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  EXPECT_FALSE(ReadServeURL(dir.path(), true)) << "readable by the group";
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);

  TempDir other;
  ASSERT_TRUE(writeFileAtomic(other / "elsewhere", line + "\n", 0600));
  ::unlink(path.c_str());
  std::filesystem::create_symlink(other / "elsewhere", path);
  EXPECT_FALSE(ReadServeURL(dir.path(), true)) << "a symbolic link";
  ::unlink(path.c_str());

  ASSERT_TRUE(writeFileAtomic(path, "http://evil.example/\n", 0600));
  EXPECT_FALSE(ReadServeURL(dir.path(), true)) << "not a loopback address line";
  ASSERT_TRUE(writeFileAtomic(path, line + "\n" + std::string(4096, 'x'), 0600));
  EXPECT_FALSE(ReadServeURL(dir.path(), true)) << "far longer than an address line";

  RemoveServeURL(dir.path());
  EXPECT_FALSE(std::filesystem::exists(path));
  auto none = ReadServeURL(dir.path(), true);
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().text().find(dir.path()), std::string::npos) << none.error().text();
}

// --serve --port N listens on exactly N; --serve-url prints that instance's line while it runs
// and an error once it ended; a port that something holds is a clear error.
TEST(Startup, FixedPortServeURLAndPortInUse) {
  TempDir dir;
  const std::map<std::string, std::string> env = {{"BACKUP_DATA_DIR", dir / "data"}, {"BACKUP_SECRETS", "file"},
                                                  {"LANGUAGE", ""}, {"LC_ALL", ""}, {"LANG", "C"}};
  auto url = runProgram(QV_PROGRAM, {"--serve-url"}, env, dir.path());
  EXPECT_EQ(url.status, 1);
  EXPECT_EQ(url.out, "");
  EXPECT_NE(url.err.find("no quorvel --serve runs"), std::string::npos) << url.err;
  EXPECT_FALSE(std::filesystem::exists(dir / "data")) << "--serve-url made the data folder";

  const int port = peers::freePort();
  ServeProcess serve(QV_PROGRAM, {"--port", std::to_string(port)}, env, dir.path());
  ASSERT_EQ(serve.port(), port) << serve.line();
  EXPECT_EQ(serve.call("AppService", "Info")["ok"], true);

  url = runProgram(QV_PROGRAM, {"--serve-url"}, env, dir.path());
  EXPECT_EQ(url.status, 0) << url.err;
  EXPECT_EQ(url.out, serve.line());

  // Another data folder on the same port: refused with a text that says so (in the language of its
  // configuration, Russian in a new one).
  auto taken = runProgram(QV_PROGRAM, {"--serve", "--port", std::to_string(port)},
                          {{"BACKUP_DATA_DIR", dir / "other"}, {"BACKUP_SECRETS", "file"}}, dir.path());
  EXPECT_EQ(taken.status, 1);
  EXPECT_EQ(taken.out, "");
  EXPECT_NE(taken.err.find("порт " + std::to_string(port) + " на 127.0.0.1 уже занят"), std::string::npos)
      << taken.err;
  auto bad = runProgram(QV_PROGRAM, {"--serve", "--port", "http"}, env, dir.path());
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.err.find("--port needs a port number"), std::string::npos) << bad.err;
  EXPECT_EQ(serve.call("AppService", "Info")["ok"], true);

  EXPECT_EQ(runProgram(QV_PROGRAM, {"--quit"}, env, dir.path()).status, 0);
  EXPECT_EQ(serve.wait(std::chrono::seconds(5)), 0);
  EXPECT_FALSE(std::filesystem::exists(dir / (std::string("data/") + kServeURLFile)));
  EXPECT_EQ(runProgram(QV_PROGRAM, {"--serve-url"}, env, dir.path()).status, 1);
}

}  // namespace
}  // namespace qv::app
