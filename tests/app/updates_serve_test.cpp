// A real self-update under --serve: the program built as 1.0.0 (trusting the build folder's test
// key) is copied into a temporary folder, finds 1.0.1 in a signed feed on the feed server, and
// replaces itself; the swap process starts the new build on the same output. A new build that
// does not come up is rolled back to 1.0.0. A build without keys never asks the feed server.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <thread>

#include "core/json.h"
#include "i18n/catalog.h"
#include "peers/bot_api.h"
#include "peers/feed_server.h"
#include "platform/swap.h"
#include "secret/secret.h"
#include "store/store.h"
#include "support/run_program.h"
#include "support/spawned.h"
#include "support/temp_dir.h"
#include "support/ws_client.h"
#include "update/feed_kit.h"
#include "update/updater.h"

namespace qv::app {
namespace {

namespace fs = std::filesystem;
using json::Json;
using std::chrono::milliseconds;
using std::chrono::seconds;

const std::string kBotToken = "123456:ABCdefGHIjklMNOpqrSTUvwxYZ0123456789_-";

// One address line of a --serve start, parsed.
struct Address {
  int port = 0;
  std::string token;
};

// Reads the program's standard output line by line: the first start's address, and the one
// the build that replaced it prints on the same output.
class Lines {
 public:
  explicit Lines(int fd) : fd_(fd) {}
  std::optional<std::string> next(milliseconds wait) {
    const auto end = std::chrono::steady_clock::now() + wait;
    while (buf_.find('\n') == std::string::npos) {
      const auto left = std::chrono::duration_cast<milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, int(left.count())) <= 0) return std::nullopt;
      char b[512];
      const ssize_t n = read(fd_, b, sizeof b);
      if (n <= 0) return std::nullopt;
      buf_.append(b, size_t(n));
    }
    std::string line = buf_.substr(0, buf_.find('\n'));
    buf_.erase(0, line.size() + 1);
    return line;
  }
  std::optional<Address> address(milliseconds wait) {
    auto line = next(wait);
    if (!line) return std::nullopt;
    std::smatch m;
    static const std::regex re(R"(^http://127\.0\.0\.1:(\d+)/#token=([0-9a-f]{64})$)");
    if (!std::regex_match(*line, m, re)) return std::nullopt;
    return Address{std::stoi(m[1]), m[2]};
  }

 private:
  int fd_;
  std::string buf_;
};

// A page's connection to the bridge.
class Page {
 public:
  explicit Page(const Address& a) {
    const std::string self = "127.0.0.1:" + std::to_string(a.port);
    ok_ = ws_.open(a.port, "/bridge", self, "http://" + self) == 101;
    if (ok_) ws_.sendText(R"({"token":")" + a.token + R"("})");
  }
  bool ok() const { return ok_; }
  void send(int id, const std::string& service, const std::string& method, Json args = Json::array()) {
    ws_.sendText(json::dump(Json{{"id", id}, {"service", service}, {"method", method}, {"args", std::move(args)}}));
  }
  // The answer to call `id`; events on the way are kept.
  Json call(int id, const std::string& service, const std::string& method, Json args = Json::array()) {
    send(id, service, method, std::move(args));
    while (auto f = ws_.read(seconds(60))) {
      auto j = json::parse(f->payload);
      if (!j) continue;
      if (j->contains("event")) {
        events.push_back(*j);
      } else if ((*j)["id"] == id) {
        return *j;
      }
    }
    return nullptr;
  }
  // Everything until the connection ends (the program quit) or stays silent for `quiet`.
  void drain(milliseconds quiet) {
    while (auto f = ws_.read(quiet)) {
      auto j = json::parse(f->payload);
      if (j && j->contains("event")) events.push_back(*j);
    }
  }
  std::vector<Json> events;

 private:
  testing::WsClient ws_;
  bool ok_ = false;
};

struct Installed {
  testing::TempDir dir;
  std::string data = dir / "data";
  std::string bin = dir / "bin";
  std::string exe = bin + "/quorvel";
  std::string site = dir / "site";
  peers::FeedServer feed{site};
  peers::FakeBotAPI api;
  std::map<std::string, std::string> env;
  std::unique_ptr<testing::Spawned> proc;
  std::unique_ptr<Lines> lines;

  // `program` as the installed build; `artifact` as the download of release 1.0.1.
  Installed(const std::string& program, const std::string& artifact) {
    fs::create_directories(bin);
    fs::create_directories(data);
    fs::copy_file(program, exe);
    fs::permissions(exe, fs::perms(0755));
    testing::writeFile(fs::path(site) / "files" / "quorvel-1.0.1", artifact);
    const auto [os, arch] = update::buildPlatform();
    testing::publish(site, "stable",
                     json::dump(testing::feedJson(
                         "1.0.1", "stable",
                         Json::array({testing::artifactJson(os, arch, "files/quorvel-1.0.1", artifact)}))),
                     testing::SigningKey::build());
    // Telegram is connected, so an update is reported.
    {
      auto st = store::Store::Open(data);
      EXPECT_TRUE(st);
      EXPECT_TRUE((*st)->SetTelegram({.BotName = "qv_bot", .ChatID = 42, .ChatTitle = "me", .NotifyOK = false,
                                      .NotifyWarn = false}));
      EXPECT_TRUE(secret::File(data).Set("telegram:bot", kBotToken));
    }
    env = {{"BACKUP_DATA_DIR", data},
           {"BACKUP_SECRETS", "file"},
           {"XDG_CONFIG_HOME", dir / "config"},
           {"QUORVEL_UPDATE_URL", feed.url()},
           {"QUORVEL_TELEGRAM_URL", api.url()}};
  }

  ~Installed() {
    // Whatever build runs now (the new one, or the restored one) is asked to quit.
    if (proc) {
      testing::Spawned quit(exe, {"--quit"}, env, dir.path());
      quit.wait(seconds(30));
      if (lines) lines->next(seconds(30));  // the output closes once every build is gone
    }
  }

  Address start() {
    proc = std::make_unique<testing::Spawned>(exe, std::vector<std::string>{"--serve"}, env, dir.path(), true);
    lines = std::make_unique<Lines>(proc->out());
    auto a = lines->address(seconds(20));
    EXPECT_TRUE(a);
    return a.value_or(Address{});
  }

  std::vector<std::string> besideProgram() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(bin)) {
      if (e.path() != exe) out.push_back(e.path().filename());
    }
    return out;
  }

  int sendMessages() const {
    int n = 0;
    for (const auto& r : api.requests()) n += r.Path.ends_with("/sendMessage") ? 1 : 0;
    return n;
  }

  // Starts 1.0.0, checks, installs, and waits until it has ended; the next address line.
  std::optional<Address> installFromOldBuild(Json* checked, std::vector<Json>* events) {
    const Address first = start();
    Page page(first);
    EXPECT_TRUE(page.ok());
    Json c = page.call(1, "UpdateService", "Check");
    if (checked) *checked = c;
    Json installed = page.call(2, "UpdateService", "Install");
    EXPECT_EQ(installed["ok"], true) << installed.dump();
    page.drain(seconds(60));
    if (events) *events = page.events;
    EXPECT_EQ(proc->wait(seconds(60)), 0) << "the old build quits for the swap";
    return lines->address(seconds(90));
  }
};

std::vector<std::string> statesOf(const std::vector<Json>& events) {
  std::vector<std::string> out;
  for (const Json& e : events) {
    if (e["event"] != "update:state") continue;
    const std::string s = e["data"]["state"];
    if (out.empty() || out.back() != s) out.push_back(s);
  }
  return out;
}

TEST(UpdatesServe, InstallReplacesTheProgramAndStartsTheNewBuild) {
  i18n::setLang("ru");
  const std::string v101 = testing::readFile(QV_V101);
  Installed s(QV_V100, v101);
  s.api.reply(peers::BotReply::json(R"({"ok":true,"result":{"message_id":1}})"));

  Json checked;
  std::vector<Json> events;
  auto second = s.installFromOldBuild(&checked, &events);
  ASSERT_EQ(checked["ok"], true) << checked.dump();
  const Json& r = checked["result"];
  EXPECT_EQ(r["current"], "1.0.0");
  EXPECT_EQ(r["supported"], true);
  EXPECT_EQ(r["state"], "available");
  EXPECT_EQ(r["available"]["version"], "1.0.1");
  EXPECT_EQ(r["available"]["notes"], "Быстрее бэкапы");
  EXPECT_EQ(r["available"]["size"], int64_t(v101.size()));
  EXPECT_EQ(r["available"]["publishedAt"], "2026-12-01T10:00:00Z");

  const auto states = statesOf(events);
  const std::vector<std::string> want{"downloading", "ready", "installing"};
  EXPECT_TRUE(std::search(states.begin(), states.end(), want.begin(), want.end()) != states.end())
      << json::dump(Json(states));
  bool progress = false;
  for (const Json& e : events) {
    progress |= e["data"]["state"] == "downloading" && e["data"]["written"].get<int64_t>() > 0;
  }
  EXPECT_TRUE(progress);
  // The page heard every event while connected, so their numbers follow one another.
  ASSERT_FALSE(events.empty());
  for (size_t i = 1; i < events.size(); ++i) {
    EXPECT_EQ(events[i]["data"]["seq"].get<uint64_t>(), events[i - 1]["data"]["seq"].get<uint64_t>() + 1)
        << json::dump(events[i]);
  }

  ASSERT_TRUE(second) << "the new build prints its address on the same output";
  Page page(*second);
  ASSERT_TRUE(page.ok());
  Json info = page.call(1, "UpdateService", "Info");
  EXPECT_EQ(info["result"]["current"], "1.0.1") << info.dump();
  EXPECT_EQ(info["result"]["justUpdated"], Json::parse(R"({"from":"1.0.0","to":"1.0.1","notes":{"ru":"Быстрее бэкапы"}})"));
  EXPECT_EQ(page.call(2, "AppService", "Info")["result"]["version"], "1.0.1");

  EXPECT_EQ(testing::readFile(s.exe), v101) << "the program is the signed 1.0.1 byte for byte";
  for (int i = 0; i < 100 && !s.besideProgram().empty(); ++i) std::this_thread::sleep_for(milliseconds(50));
  EXPECT_TRUE(s.besideProgram().empty()) << "no staged or previous file is left";
  EXPECT_FALSE(fs::exists(s.data + "/" + platform::kRestartFailedFile));

  for (int i = 0; i < 200 && s.sendMessages() == 0; ++i) std::this_thread::sleep_for(milliseconds(50));
  ASSERT_EQ(s.sendMessages(), 1);
  for (const auto& req : s.api.requests()) {
    if (req.Path.ends_with("/sendMessage")) {
      EXPECT_NE(req.Body.find("1.0.0 → 1.0.1"), std::string::npos) << req.Body;
    }
  }

  EXPECT_EQ(page.call(3, "UpdateService", "DismissUpdated")["ok"], true);
  EXPECT_TRUE(page.call(4, "UpdateService", "Info")["result"]["justUpdated"].is_null());
  EXPECT_FALSE(fs::exists(s.data + "/updated.json"));
  EXPECT_EQ(s.sendMessages(), 1);
}

// A new build that cannot start (a truncated program, one that ends at once): the swap process
// puts 1.0.0 back, and it says so; nothing is reported and nothing is tried again by itself.
TEST(UpdatesServe, NewBuildThatDoesNotComeUpIsRolledBack) {
  i18n::setLang("ru");
  const std::string v100 = testing::readFile(QV_V100);
  const std::string v101 = testing::readFile(QV_V101);
  struct Case {
    const char* name;
    std::string artifact;
  };
  const Case cases[] = {
      // The headers and little else: the code it maps is not in the file.
      {"a truncated program", v101.substr(0, 64 * 1024)},
      {"a program that ends with status 1", "#!/bin/sh\nexit 1\n"},
      // Never says it is up: after 60 s its whole process group goes, a child it left included.
      {"a program that never reports", "#!/bin/sh\nsleep 600 &\necho $! > left-behind.pid\nexec sleep 601\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Installed s(QV_V100, c.artifact);
    auto restored = s.installFromOldBuild(nullptr, nullptr);
    ASSERT_TRUE(restored) << "the previous build runs again on the same output";
    Page page(*restored);
    ASSERT_TRUE(page.ok());
    Json info = page.call(1, "UpdateService", "Info")["result"];
    EXPECT_EQ(info["current"], "1.0.0");
    EXPECT_EQ(info["state"], "error");
    EXPECT_EQ(info["error"], i18n::T("upd.startFailed"));
    EXPECT_TRUE(info["justUpdated"].is_null());
    EXPECT_EQ(testing::readFile(s.exe), v100);
    EXPECT_TRUE(s.besideProgram().empty());
    struct stat st {};
    ASSERT_EQ(::stat((s.data + "/" + platform::kRestartFailedFile).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(fs::exists(s.data + "/updated.json"));
    std::this_thread::sleep_for(seconds(1));
    EXPECT_EQ(s.sendMessages(), 0);
    int downloads = 0;
    for (const auto& r : s.feed.requests()) downloads += r.Path.starts_with("/files/") ? 1 : 0;
    EXPECT_EQ(downloads, 1);
    if (const std::string pidFile = s.dir / "left-behind.pid"; fs::exists(pidFile)) {
      const std::string pid = testing::readFile(pidFile).substr(0, testing::readFile(pidFile).find('\n'));
      const std::string stat = testing::readFile("/proc/" + pid + "/stat");
      // Gone, or a zombie that only waits for init to reap it.
      EXPECT_TRUE(stat.empty() || stat.find(") Z ") != std::string::npos) << stat;
    }
  }
}

TEST(UpdatesServe, BuildWithoutKeysNeverAsks) {
  i18n::setLang("ru");
  Installed s(QV_PROGRAM, "unused");
  const Address a = s.start();
  Page page(a);
  ASSERT_TRUE(page.ok());
  Json info = page.call(1, "UpdateService", "Info");
  EXPECT_EQ(info["result"]["supported"], false) << info.dump();
  for (const char* op : {"Check", "Install"}) {
    Json r = page.call(2, "UpdateService", op);
    EXPECT_EQ(r["ok"], false);
    EXPECT_EQ(r["error"], i18n::T("upd.disabled"));
  }
  EXPECT_TRUE(s.feed.requests().empty());
}

}  // namespace
}  // namespace qv::app
