// The automation operations in the real program under --serve, as a browser page calls them:
// start at login writes the entry for the program itself, and a Telegram bot is connected through
// the Bot API that QUORVEL_TELEGRAM_URL names (a fake on loopback).
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "app/identity.h"
#include "core/file.h"
#include "peers/bot_api.h"
#include "support/serve_process.h"
#include "support/temp_dir.h"

namespace qv::app {
namespace {

using json::Json;
using peers::BotReply;

const std::string kToken = "123456:ABCdefGHIjklMNOpqrSTUvwxYZ0123456789_-";
const std::string kSecretPart = kToken.substr(kToken.find(':') + 1);

TEST(AutomationServe, AutostartAndTelegramWithoutAWindow) {
  testing::TempDir dir;
  peers::FakeBotAPI api;
  testing::ServeProcess serve(QV_PROGRAM, {},
                              {{"BACKUP_DATA_DIR", dir / "data"},
                               {"BACKUP_SECRETS", "file"},
                               {"XDG_CONFIG_HOME", dir / "config"},
                               {"QUORVEL_TELEGRAM_URL", api.url()}},
                              dir.path());
  ASSERT_GT(serve.port(), 0) << serve.line();
  auto call = [&](const char* method, Json args = Json::array()) {
    return serve.call("AutomationService", method, std::move(args));
  };

  // Start at login: one entry, starting this program hidden.
  for (int i = 0; i < 2; ++i) {
    Json on = call("SetAutostart", Json::array({true}));
    ASSERT_EQ(on["ok"], true) << on.dump();
    EXPECT_EQ(on["result"]["autostart"], true);
  }
  const std::string entry = dir / "config" + "/autostart/" + kAppID + ".desktop";
  auto text = readFile(entry);
  ASSERT_TRUE(text);
  const std::string program = std::filesystem::canonical(QV_PROGRAM).string();
  EXPECT_NE(text->find("\nExec=\"" + program + "\" --hidden\n"), std::string::npos) << *text;
  Json off = call("SetAutostart", Json::array({false}));
  EXPECT_EQ(off["result"]["autostart"], false);
  EXPECT_EQ(off["result"]["autostartSupported"], true);
  EXPECT_FALSE(std::filesystem::exists(entry));

  // A refused token is an error answer alone; the page then reads the info again.
  api.reply(BotReply::json(R"({"ok":false,"description":"Unauthorized"})", 401, "Unauthorized"));
  Json refused = call("ConnectTelegram", Json::array({kToken}));
  EXPECT_EQ(refused["ok"], false) << refused.dump();
  EXPECT_FALSE(refused.contains("result"));
  EXPECT_EQ(refused.dump().find(kSecretPart), std::string::npos);
  EXPECT_EQ(call("Info")["result"]["telegramConnected"], false);

  api.reply(BotReply::json(R"({"ok":true,"result":{"id":1,"is_bot":true,"username":"qv_bot"}})"));
  Json connected = call("ConnectTelegram", Json::array({" " + kToken + " "}));
  ASSERT_EQ(connected["ok"], true) << connected.dump();
  EXPECT_EQ(connected["result"]["telegram"]["botName"], "qv_bot");
  EXPECT_TRUE(connected["result"]["botLink"].get<std::string>().starts_with("https://t.me/qv_bot?start="));
  ASSERT_EQ(api.requests().size(), 2u);
  EXPECT_EQ(api.requests()[1].Path, "/bot" + kToken + "/getMe");

  auto config = readFile(dir / "data" + "/config.json");
  ASSERT_TRUE(config);
  EXPECT_NE(config->find("qv_bot"), std::string::npos);
  EXPECT_EQ(config->find(kSecretPart), std::string::npos);
}

}  // namespace
}  // namespace qv::app
