// The automation service as the page calls it, through the dispatcher: connecting a bot against a
// fake Bot API on loopback (reached through QUORVEL_TELEGRAM_URL, as the program reaches it),
// pairing a chat with the code, the test message, the options, disconnecting, and start at login
// in a temporary XDG config folder. The store, the secret files and the loop are real, in a
// temporary data folder. Every error text and config.json are checked for the tokens.
#include "app/automation_service.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fmt/format.h>
#include <set>
#include <string>
#include <vector>

#include "app/bindings.h"
#include "app/dispatcher.h"
#include "app/identity.h"
#include "core/file.h"
#include "core/json.h"
#include "i18n/catalog.h"
#include "peers/bot_api.h"
#include "support/catalog.h"
#include "support/env.h"
#include "support/temp_dir.h"

namespace qv::app {
namespace {

using namespace std::chrono_literals;
using json::Json;
using peers::BotReply;
using peers::FakeBotAPI;
using testing::keyOf;

// Both tokens have the shape the service accepts: digits, a colon, then a long secret that
// includes an underscore and a dash, so those two characters are covered whenever a connection
// succeeds.
const std::string kToken = "123456:ABCdefGHIjklMNOpqrSTUvwxYZ0123456789_-";
// Differs from kToken on both sides of the colon, so after a replaced or failed connection a test
// can tell which bot's token is stored.
const std::string kOtherToken = "987654:zyxWVUtsrQPOnmlKJIhgfEDCba9876543210-_";
// The part of a token that must never show, whatever happens to the rest.
std::string secretPart(const std::string& token) {
  // For "123456:ABC" the colon is at 6, so the result starts at 7 and is "ABC". Without a colon,
  // find gives npos, npos + 1 wraps to 0 and the whole string comes back.
  return token.substr(token.find(':') + 1);
}

// The answer to getMe. The doubled braces are fmt's escape for a literal brace, and `name` goes in
// unescaped, so it must hold no quote or backslash.
BotReply me(const std::string& name) {
  return BotReply::json(
      fmt::format(R"({{"ok":true,"result":{{"id":1,"is_bot":true,"username":"{}"}}}})", name));
}
BotReply sentOK() {
  return BotReply::json(R"({"ok":true,"result":{"message_id":1}})");
}
BotReply unauthorized() {
  return BotReply::json(R"({"ok":false,"error_code":401,"description":"Unauthorized"})", 401,
                        "Unauthorized");
}

// One update of getUpdates: `kind` "message" or "edited_message", chat and sender as JSON.
std::string update(int id, const std::string& chat, const std::string& from,
                   const std::string& text, const char* kind = "message") {
  // `chat` and `from` are inserted as ready JSON, while `text` goes through Json::dump, which
  // quotes and escapes it. The update's id serves as the message id too.
  return fmt::format(
      R"({{"update_id":{},"{}":{{"message_id":{},"date":1,"chat":{},"from":{},"text":{}}}}})", id,
      kind, id, chat, from, Json(text).dump());
}
BotReply updates(const std::vector<std::string>& list) {
  std::string out = R"({"ok":true,"result":[)";
  // The comma goes before every element but the first, so an empty list gives "result":[], the
  // answer when nobody has written.
  for (size_t i = 0; i < list.size(); ++i) out += (i ? "," : "") + list[i];
  return BotReply::json(out + "]}");
}
const std::string kAnnChat = R"({"id":111,"type":"private","first_name":"Ann"})";
const std::string kAnn = R"({"id":111,"is_bot":false,"first_name":"Ann"})";
// The last name is in the chat object only, not in kBob below. The title "Bob Lee" expected after
// pairing therefore has to come from the chat, not from the sender.
const std::string kBobChat = R"({"id":222,"type":"private","first_name":"Bob","last_name":"Lee"})";
const std::string kBob = R"({"id":222,"is_bot":false,"first_name":"Bob"})";
const std::string kEveChat = R"({"id":333,"type":"private","first_name":"Eve"})";
const std::string kEve = R"({"id":333,"is_bot":false,"first_name":"Eve"})";

struct LangFor {
  // `before` is initialized ahead of the body, so it holds the language that was set when the
  // guard was made. The destructor restores it even when an ASSERT leaves the test early.
  explicit LangFor(const char* code) : before(i18n::Lang()) { i18n::setLang(code); }
  ~LangFor() { i18n::setLang(before); }
  std::string before;
};

// The file secret store, with writes of chosen keys made to fail.
class FlakySecrets final : public secret::Store {
 public:
  explicit FlakySecrets(std::string dir) : file_(std::move(dir)) {}
  Result<std::string> Get(const std::string& key) override { return file_.Get(key); }
  Result<void> Set(const std::string& key, const std::string& value) override {
    // Refuses before the file is touched, so the earlier value stays readable through Get.
    // Removing a secret comes through here as well: a disconnect with the token's key in `failing`
    // returns this very error.
    if (failing.contains(key)) return fail(Error("secret store: write refused"));
    return file_.Set(key, value);
  }
  std::string Where(const std::string&) override { return "file"; }

  // Keys whose writes are refused. It is empty at first, so everything is written; tests fill and
  // clear it between calls to make one step of an operation fail.
  std::set<std::string> failing;

 private:
  secret::File file_;
};

// Each test gets a fresh fixture with its own folders, fake Bot API and dispatcher. A test first
// queues the replies the operation will use up, then runs it with call(), then compares info(),
// the secrets and the requests received with what it expects.
class AutomationServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = store::Store::Open(data.path());
    ASSERT_TRUE(s) << s.error().text();
    st = *s;
    secrets = std::make_shared<FlakySecrets>(data.path());
    Automation::Options opts;
    opts.log = [this](std::string_view line) { logs.emplace_back(line); };
    loop = std::make_shared<Automation>(
        Context::background(), st, secrets,
        Automation::Runs{.running = [] { return std::vector<std::string>{}; },
                         .startBackup = [](const std::string&, bool) -> Result<void> { return ok(); }},
        Automation::Archive{}, std::move(opts));
    service = std::make_shared<AutomationService>(loop, nullptr);
    // Only the automation service is set; the other members keep their defaults, so these tests
    // can call AutomationService operations alone.
    BoundServices bound;
    bound.automation = service;
    bindServices(d, bound);
  }

  void TearDown() override {
    // Whatever happened, no token reached the configuration or the log.
    if (auto text = readFile(data / "config.json")) expectNoToken(*text, "config.json");
    for (const auto& line : logs) expectNoToken(line, "log");
  }

  // Looks for the secret half of both tokens rather than the whole strings, so a text that hides
  // or drops the bot's number but shows the rest still fails.
  static void expectNoToken(const std::string& text, const std::string& where) {
    for (const auto& t : {kToken, kOtherToken}) {
      EXPECT_EQ(text.find(secretPart(t)), std::string::npos) << where << ": " << text;
    }
  }

  // One operation of the service through the dispatcher, as the page calls it.
  Result<Json> call(const std::string& op, Json args = Json::array()) {
    auto r = d.call(Context::background(), "AutomationService." + op, args);
    // Every failed call is searched here, so no test has to check its error text for tokens
    // itself. Successful answers are passed on unsearched.
    if (!r) expectNoToken(r.error().text(), op);
    return r;
  }
  // ASSERT cannot be used in a function that returns a value, so a failure is recorded with EXPECT
  // and a null Json is returned, which then fails the caller's comparison.
  Json info() {
    auto r = call("Info");
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : Json();
  }
  // A secret that cannot be read and one stored as an empty string both give "", so an expectation
  // of "" accepts either as removed.
  std::string secret(const char* key) { return secrets->Get(key).value_or(""); }

  // Connects `token` as bot `name` and returns the pairing code from the bot link.
  std::string connect(const std::string& token, const std::string& name = "qv_bot") {
    // The reply has to be queued before the call, because ConnectTelegram asks getMe while it
    // runs.
    api.reply(me(name));
    auto r = call("ConnectTelegram", Json::array({token}));
    EXPECT_TRUE(r) << r.error().text();
    if (!r) return "";
    const std::string prefix = "https://t.me/" + name + "?start=";
    const std::string link = (*r)["botLink"].get<std::string>();
    EXPECT_TRUE(link.starts_with(prefix)) << link;
    // For "qv_bot" the prefix is 13 + 6 + 7 = 26 characters, and the code is what follows. The min
    // keeps substr from throwing when the link is shorter than the prefix; the failed EXPECT above
    // has then already been recorded.
    return link.substr(std::min(prefix.size(), link.size()));
  }
  // Pairs Ann's chat with `code`; the greeting is answered.
  void pairAnn(const std::string& code) {
    // Two replies in the order they are used: the first answers getUpdates, the second the
    // greeting sent to the newly paired chat.
    api.reply(updates({update(1, kAnnChat, kAnn, "/start " + code)}));
    api.reply(sentOK());
    auto r = call("FindTelegramChat");
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_EQ((*r)["telegram"]["chatId"], 111);
  }

  // The sendMessage requests received so far: chat and text.
  std::vector<std::pair<int64_t, std::string>> messages() {
    // Counts what the fake received, not what it accepted: a message answered with a refusal, or
    // whose connection was dropped, is in the list too, once for each attempt.
    std::vector<std::pair<int64_t, std::string>> out;
    for (const auto& r : api.requests()) {
      if (!r.Path.ends_with("/sendMessage")) continue;
      auto body = json::parse(r.Body);
      EXPECT_TRUE(body) << r.Body;
      if (!body) continue;
      EXPECT_EQ((*body)["parse_mode"], "HTML");
      out.emplace_back((*body)["chat_id"].get<int64_t>(), (*body)["text"].get<std::string>());
    }
    return out;
  }

  // Declaration order matters from here on. The server and the folders must exist before the two
  // environment guards take their address and path, and the guards must be in place before SetUp
  // builds the service. Destruction runs the other way, so the variables are restored before the
  // server and folders go.
  FakeBotAPI api;
  testing::TempDir data, config;
  testing::ScopedEnv base{notify::kBaseURLEnv, api.url().c_str()};
  testing::ScopedEnv xdg{"XDG_CONFIG_HOME", config.path().c_str()};
  std::shared_ptr<store::Store> st;
  std::shared_ptr<FlakySecrets> secrets;
  std::shared_ptr<Automation> loop;
  std::shared_ptr<AutomationService> service;
  Dispatcher d;
  std::vector<std::string> logs;
};

// ---- connecting ----

TEST_F(AutomationServiceTest, ConnectChecksTheTokenAndChangesNothingWhenRefused) {
  // Before each case: a bot with a paired chat and chosen options.
  const std::string oldCode = connect(kOtherToken, "old_bot");
  pairAnn(oldCode);
  ASSERT_TRUE(call("SetTelegramOptions", Json::array({true, false})));
  // Everything the page can see of the old bot. Each refused connection must leave it equal to
  // this, field by field.
  const Json before = info();

  struct Case {
    const char* name;
    std::string token;
    std::vector<BotReply> replies;  // empty: no request may be made
    // The parentheses mark an error that has no catalog key: what is compared is then its plain
    // text.
    std::string wantKey;            // a catalog key, or "(text)"
  };
  // Blanks around a token are allowed: this one must pass the shape check and reach Telegram,
  // which then refuses it. A blank inside the token, in the table below, is refused without a
  // request.
  const std::string blanks = " \t" + kToken + " \n";
  // The first seven cases fail the token's shape check and have no replies. In the others Telegram
  // is asked and the answer is at fault. The dotted secret is 36 characters long, so its length is
  // not what gets it refused. The proxy page repeats the token in its body, and the error may name
  // only the status.
  const std::vector<Case> cases = {
      {"empty", "", {}, "tg.badToken"},
      {"blanks only", "   ", {}, "tg.badToken"},
      {"four digits", "1234:" + secretPart(kToken), {}, "tg.badToken"},
      {"29-character secret", "123456:" + secretPart(kToken).substr(0, 29), {}, "tg.badToken"},
      {"dot in the secret", "123456:ABCdefGHIjklMNOpqrSTUvwxYZ01234.6789", {}, "tg.badToken"},
      {"no colon", "123456" + secretPart(kToken), {}, "tg.badToken"},
      {"a blank inside", "123456: " + secretPart(kToken), {}, "tg.badToken"},
      {"unknown to Telegram", blanks, {unauthorized()}, "tg.unauthorized"},
      {"other refusal",
       kToken,
       {BotReply::json(R"({"ok":false,"description":"Too Many Requests"})", 429, "Too Many")},
       "(telegram: Too Many Requests)"},
      {"proxy error page",
       kToken,
       {BotReply::html(502, "Bad Gateway", "<html><body>" + kToken + "</body></html>")},
       "(telegram: 502 Bad Gateway)"},
      {"no answer on either attempt", kToken, {BotReply::drop(), BotReply::drop()}, "tg.network"},
      {"a bot without a user name",
       kToken,
       {BotReply::json(R"({"ok":true,"result":{"id":1,"is_bot":true}})")},
       "(telegram: the bot has no usable user name)"},
      {"a result of the wrong shape",
       kToken,
       {BotReply::json(R"({"ok":true,"result":[1,2]})")},
       "(telegram: unexpected answer: cannot read [1,2] as object at \"result\")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Requests are counted from here, since connecting and pairing the old bot have already made
    // some.
    const size_t seen = api.requests().size();
    for (const auto& r : c.replies) api.reply(r);
    auto r = call("ConnectTelegram", Json::array({c.token}));
    ASSERT_FALSE(r);
    EXPECT_EQ(keyOf(r.error()), c.wantKey);
    const auto reqs = api.requests();
    // One request for each prepared reply: none for a badly shaped token, two for the dropped
    // connections, because an unanswered request is tried once more. It also shows that no reply
    // is left over for the next case.
    EXPECT_EQ(reqs.size() - seen, c.replies.size());
    EXPECT_EQ(info(), before);
    EXPECT_EQ(secret(kBotSecret), kOtherToken);
    EXPECT_EQ(secret(kPairSecret), oldCode);
  }
}

TEST_F(AutomationServiceTest, ConnectingABotStoresTheTrimmedTokenAndStartsWithoutAChat) {
  // What the page sees before any bot is connected: both Telegram options off, no link, and start
  // at login supported but off, as the temporary config folder is empty.
  EXPECT_EQ(info(), Json::parse(R"({"autostart":false,"autostartSupported":true,
      "telegram":{"botName":"","chatId":0,"chatTitle":"","notifyOk":false,"notifyWarn":false},
      "telegramConnected":false,"botLink":"",
      "desktop":"","desktopNotifyOk":false,"parallelRuns":3,"runsPerServer":1})"));

  const std::string first = connect(" \t" + kOtherToken + "\n", "old_bot");
  EXPECT_EQ(secret(kBotSecret), kOtherToken);
  // getMe went to the configured base address with the trimmed token.
  ASSERT_EQ(api.requests().size(), 1u);
  EXPECT_EQ(api.requests()[0].Path, "/bot" + kOtherToken + "/getMe");
  pairAnn(first);
  ASSERT_TRUE(call("SetTelegramOptions", Json::array({true, false})));

  // A second bot: its own code, no chat, the options kept.
  const std::string second = connect(kToken);
  // Thirty-two lowercase hex digits, which is room for 128 bits.
  EXPECT_EQ(second.size(), 32u);
  EXPECT_EQ(second.find_first_not_of("0123456789abcdef"), std::string::npos) << second;
  EXPECT_NE(second, first);
  EXPECT_EQ(secret(kPairSecret), second);
  EXPECT_EQ(secret(kBotSecret), kToken);
  // Replacing the bot clears the chat but keeps the options: notifyOk is still true from the first
  // bot. The link carries the new code because no chat is paired yet.
  EXPECT_EQ(info(), Json::parse(fmt::format(R"({{"autostart":false,"autostartSupported":true,
      "telegram":{{"botName":"qv_bot","chatId":0,"chatTitle":"","notifyOk":true,"notifyWarn":false}},
      "telegramConnected":true,"botLink":"https://t.me/qv_bot?start={}",
      "desktop":"","desktopNotifyOk":false,"parallelRuns":3,"runsPerServer":1}})", second)));
  // The configuration on disk says the same.
  auto reread = store::Store::Open(data.path());
  // A second store opened on the same folder reads the file itself, so it shows what was saved and
  // not what the first store holds in memory.
  ASSERT_TRUE(reread);
  EXPECT_EQ((*reread)->Settings().Telegram.BotName, "qv_bot");
  EXPECT_EQ((*reread)->Settings().Telegram.ChatID, 0);
}

TEST_F(AutomationServiceTest, ARefusedBaseAddressSendsNothingAndNamesTheVariable) {
  const std::string code = connect(kOtherToken, "old_bot");
  // A bot and a paired chat are set up first, so that finding a chat and sending the test message
  // cannot fail merely because nothing is connected.
  pairAnn(code);
  const Json before = info();
  const size_t seen = api.requests().size();
  // A plain http address on another host, another scheme on loopback, text that is no address, and
  // a host name that only begins like the loopback address, which a simple prefix comparison would
  // let through.
  for (const char* url : {"http://example.com", "ftp://127.0.0.1:1", "garbage",
                          "http://127.0.0.1.example.com"}) {
    SCOPED_TRACE(url);
    // Overrides the fixture's address for one round and puts it back at the end. The service was
    // built with the good address in place, so a refusal here means the variable is read when an
    // operation runs.
    testing::ScopedEnv refused(notify::kBaseURLEnv, url);
    for (const char* op : {"ConnectTelegram", "FindTelegramChat", "SendTelegramTest"}) {
      SCOPED_TRACE(op);
      auto r = call(op, std::string(op) == "ConnectTelegram" ? Json::array({kToken}) : Json::array());
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().text().find(notify::kBaseURLEnv), std::string::npos) << r.error().text();
    }
    EXPECT_EQ(info(), before);
    EXPECT_EQ(secret(kBotSecret), kOtherToken);
  }
  EXPECT_EQ(api.requests().size(), seen);
}

// ---- pairing and messages ----

TEST_F(AutomationServiceTest, OnlyAPrivateStartWithTheCodePairsAChat) {
  auto first = call("FindTelegramChat");
  ASSERT_FALSE(first);
  EXPECT_EQ(keyOf(first.error()), "tg.notConfigured");

  const std::string code = connect(kToken);
  const std::string start = "/start " + code;
  api.reply(updates({}));
  auto none = call("FindTelegramChat");  // nobody wrote yet
  ASSERT_FALSE(none);
  EXPECT_EQ(keyOf(none.error()), "tg.noChat");
  EXPECT_EQ(none.error().text(), i18n::T("tg.noChat", {"qv_bot"}));

  pairAnn(code);
  const Json paired = info();
  EXPECT_EQ(paired["telegram"]["chatTitle"], "Ann");
  // The link disappears once a chat is paired, but the code itself stays valid: Bob pairs with the
  // same one further down.
  EXPECT_EQ(paired["botLink"], "");

  // None of these pairs, whoever wrote last: Ann's chat stays and nobody is greeted.
  struct Case {
    const char* name;
    std::vector<std::string> list;
  };
  // Each case breaks one condition for pairing: an exact "/start CODE", in a private chat, from a
  // person, in a new message. The first has no update at all. The result is tg.noChat and the
  // pairing stays as it was.
  const std::vector<Case> cases = {
      {"nothing new", {}},
      {"/start alone", {update(5, kBobChat, kBob, "/start")}},
      {"a wrong code", {update(5, kBobChat, kBob, "/start 0123456789abcdef0123456789abcdef")}},
      {"the code with more", {update(5, kBobChat, kBob, start + " please")}},
      {"a group", {update(5, R"({"id":-5,"type":"group","title":"Team"})", kBob, start)}},
      {"a bot", {update(5, kBobChat, R"({"id":222,"is_bot":true,"first_name":"Bob"})", start)}},
      {"an edit", {update(5, kBobChat, kBob, start, "edited_message")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    api.reply(updates(c.list));
    auto r = call("FindTelegramChat");
    ASSERT_FALSE(r);
    EXPECT_EQ(keyOf(r.error()), "tg.noChat");
    EXPECT_EQ(info(), paired);
  }
  EXPECT_EQ(messages().size(), 1u);  // Ann's greeting only

  // Bob's "/start CODE" pairs even though a stranger wrote after him.
  api.reply(updates({update(6, kBobChat, kBob, start), update(7, kEveChat, kEve, "/start " + code + "x"),
                     update(8, kEveChat, kEve, "hello"),
                     update(9, R"({"id":-5,"type":"group","title":"Team"})", kEve, start)}));
  api.reply(sentOK());
  auto bob = call("FindTelegramChat");
  ASSERT_TRUE(bob) << bob.error().text();
  // Update 6 is chosen although three come after it: 7 has one character too many after the code,
  // 8 is ordinary text, and 9 has the right code but comes from a group.
  EXPECT_EQ((*bob)["telegram"]["chatId"], 222);
  EXPECT_EQ((*bob)["telegram"]["chatTitle"], "Bob Lee");
  EXPECT_EQ((*bob)["telegram"]["botName"], "qv_bot");
  const auto sent = messages();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1], std::make_pair(int64_t{222}, std::string(kMessagePrefix) + i18n::T("notify.connected")));
}

TEST_F(AutomationServiceTest, GreetingAndTestMessage) {
  // The messages and errors below are compared with literal Russian text, so the language is fixed
  // for this test and restored at its end.
  LangFor ru("ru");
  auto noBot = call("SendTelegramTest");
  ASSERT_FALSE(noBot);
  EXPECT_EQ(keyOf(noBot.error()), "tg.notConfigured");
  EXPECT_EQ(noBot.error().text(), "Telegram не подключён");

  const std::string code = connect(kToken);
  auto noChat = call("SendTelegramTest");
  ASSERT_FALSE(noChat);
  EXPECT_EQ(noChat.error().text(), i18n::T("tg.noChat", {"qv_bot"}));
  EXPECT_TRUE(messages().empty());

  // A greeting that does not arrive still leaves the chat paired.
  api.reply(updates({update(1, kAnnChat, kAnn, "/start " + code)}));
  api.reply(BotReply::json(R"({"ok":false,"description":"Forbidden: bot was blocked by the user"})",
                           403, "Forbidden"));
  auto paired = call("FindTelegramChat");
  ASSERT_TRUE(paired) << paired.error().text();
  EXPECT_EQ((*paired)["telegram"]["chatId"], 111);

  api.reply(sentOK());
  auto sent = call("SendTelegramTest");
  ASSERT_TRUE(sent) << sent.error().text();
  // A successful test message has no result to show, so the page gets null and not the info.
  EXPECT_EQ(*sent, Json(nullptr));

  api.reply(BotReply::json(R"({"ok":false,"description":"Forbidden: bot was blocked by the user"})",
                           403, "Forbidden"));
  auto refused = call("SendTelegramTest");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "telegram: Forbidden: bot was blocked by the user");

  // Two drops, because the request is tried a second time; with only one, the retry would not meet
  // a dropped connection.
  api.reply(BotReply::drop());
  api.reply(BotReply::drop());
  auto unreachable = call("SendTelegramTest");
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(keyOf(unreachable.error()), "tg.network");

  const std::string greeting = std::string(kMessagePrefix) + "👋 Quorvel подключён. Сюда будут приходить сообщения о бэкапах.";
  const std::string test = std::string(kMessagePrefix) + "👋 Тестовое сообщение. Уведомления работают.";
  const auto all = messages();
  // The refused greeting, the test that arrived, the refused test and the two dropped attempts: 1
  // + 1 + 1 + 2 = 5.
  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ(all[0], std::make_pair(int64_t{111}, greeting));
  for (size_t i = 1; i < all.size(); ++i) EXPECT_EQ(all[i], std::make_pair(int64_t{111}, test));
}

TEST_F(AutomationServiceTest, OptionsAreSaved) {
  connect(kToken);
  // Each option is on alone once, so swapped arguments would show. The last pair turns both off,
  // which shows that false is saved too.
  for (auto [okOn, warnOn] : {std::pair{true, false}, std::pair{false, true}, std::pair{false, false}}) {
    auto r = call("SetTelegramOptions", Json::array({okOn, warnOn}));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ((*r)["telegram"]["notifyOk"], okOn);
    EXPECT_EQ((*r)["telegram"]["notifyWarn"], warnOn);
    EXPECT_EQ((*r)["telegram"]["botName"], "qv_bot");
    auto reread = store::Store::Open(data.path());
    ASSERT_TRUE(reread);
    EXPECT_EQ((*reread)->Settings().Telegram.NotifyOK, okOn);
    EXPECT_EQ((*reread)->Settings().Telegram.NotifyWarn, warnOn);
  }
}

// ---- disconnecting ----

TEST_F(AutomationServiceTest, DisconnectRemovesTheTokenAndNothingMoreIsSent) {
  const std::string code = connect(kToken);
  pairAnn(code);
  // Both options are switched on so that the disconnect has something to reset; they are expected
  // to be off in the info below.
  ASSERT_TRUE(call("SetTelegramOptions", Json::array({true, true})));

  auto r = call("DisconnectTelegram");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, Json::parse(R"({"autostart":false,"autostartSupported":true,
      "telegram":{"botName":"","chatId":0,"chatTitle":"","notifyOk":false,"notifyWarn":false},
      "telegramConnected":false,"botLink":"",
      "desktop":"","desktopNotifyOk":false,"parallelRuns":3,"runsPerServer":1})"));
  EXPECT_EQ(secret(kBotSecret), "");
  EXPECT_EQ(secret(kPairSecret), "");
  // No secret file holds the token any more.
  for (const auto& e : std::filesystem::recursive_directory_iterator(data.path())) {
    if (!e.is_regular_file()) continue;
    auto text = readFile(e.path().string());
    ASSERT_TRUE(text);
    EXPECT_EQ(text->find(secretPart(kToken)), std::string::npos) << e.path();
  }

  const size_t seen = api.requests().size();
  // The report is handed to the loop directly, as a finished run would do it. Waiting until the
  // loop is idle comes before the count, or a request still on its way could be missed.
  loop->send("a report");
  ASSERT_TRUE(loop->waitIdle(Context::background().withTimeout(10s)));
  auto test = call("SendTelegramTest");
  ASSERT_FALSE(test);
  EXPECT_EQ(keyOf(test.error()), "tg.notConfigured");
  EXPECT_EQ(api.requests().size(), seen);
}

TEST_F(AutomationServiceTest, ADisconnectThatCannotRemoveTheTokenSaysSo) {
  const std::string code = connect(kToken);
  pairAnn(code);
  secrets->failing = {kBotSecret};
  auto r = call("DisconnectTelegram");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "secret store: write refused");
  // The token is still stored and the caller was told, so the operation can be repeated. The
  // second attempt below succeeds whatever the first had already done.
  EXPECT_EQ(secret(kBotSecret), kToken);

  secrets->failing.clear();
  ASSERT_TRUE(call("DisconnectTelegram"));
  EXPECT_EQ(secret(kBotSecret), "");
}

// ---- failed writes ----

TEST_F(AutomationServiceTest, AFailedWritePutsBackWhatWasThere) {
  const std::string code = connect(kOtherToken, "old_bot");
  pairAnn(code);
  ASSERT_TRUE(call("SetTelegramOptions", Json::array({true, false})));
  const Json before = info();

  // config.json cannot be replaced while a folder has its temporary file's name (root or not).
  const std::string blocker = data / "config.json.tmp";
  ASSERT_TRUE(std::filesystem::create_directory(blocker));

  api.reply(me("new_bot"));
  auto connected = call("ConnectTelegram", Json::array({kToken}));
  ASSERT_FALSE(connected);
  // The folder's name in the error shows that the connection got as far as saving the
  // configuration, and was not refused earlier over the token or the bot's answer.
  EXPECT_NE(connected.error().text().find("config.json.tmp"), std::string::npos)
      << connected.error().text();
  // The token and the code have to go back together: the old bot's token with the new code, or the
  // reverse, would not match the record in config.json.
  EXPECT_EQ(secret(kBotSecret), kOtherToken);
  EXPECT_EQ(secret(kPairSecret), code);
  EXPECT_EQ(info(), before);

  // The update is one that would pair Bob, with the right code in a private chat, so only the
  // failed save can make the call fail. Ann's chat must then remain in the info.
  api.reply(updates({update(1, kBobChat, kBob, "/start " + code)}));
  EXPECT_FALSE(call("FindTelegramChat"));
  EXPECT_FALSE(call("SetTelegramOptions", Json::array({false, true})));
  EXPECT_EQ(info(), before);

  // The token goes even when the record cannot be saved; the error is still reported.
  auto disconnected = call("DisconnectTelegram");
  ASSERT_FALSE(disconnected);
  EXPECT_EQ(secret(kBotSecret), "");

  // Configuration writes work again from here, so the next failure can come only from the refused
  // pairing code.
  std::filesystem::remove(blocker);
  // A token stored for the new bot but not the pairing code is put back as well.
  secrets->failing = {kPairSecret};
  api.reply(me("new_bot"));
  ASSERT_FALSE(call("ConnectTelegram", Json::array({kToken})));
  // The value put back is the one from just before this attempt. The disconnect above had removed
  // the token, so that is empty, not the old bot's token.
  EXPECT_EQ(secret(kBotSecret), "");
}

// ---- start at login ----

TEST_F(AutomationServiceTest, AutostartOnceOnlyAndInfoAgrees) {
  const std::string folder = config / "autostart";
  const std::string entry = folder + "/" + kAppID + ".desktop";
  // Switching on twice must give the same answer both times and, as the folder listing below
  // shows, leave a single entry.
  for (int i = 0; i < 2; ++i) {
    auto r = call("SetAutostart", Json::array({true}));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ((*r)["autostart"], true);
    EXPECT_EQ((*r)["autostartSupported"], true);
  }
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().string());
  EXPECT_EQ(names, std::vector<std::string>{entry});
  auto text = readFile(entry);
  ASSERT_TRUE(text);
  // The entry has to start the program that is running, which here is the test's own executable,
  // so the expected path is read from /proc.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  EXPECT_NE(text->find("Exec=\"" + self + "\" --hidden\n"), std::string::npos) << *text;
  EXPECT_EQ(info()["autostart"], true);

  auto r = call("SetAutostart", Json::array({false}));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ((*r)["autostart"], false);
  EXPECT_EQ((*r)["autostartSupported"], true);
  EXPECT_FALSE(std::filesystem::exists(entry));

  // A file where the folder should be: the error comes back instead of the info.
  std::filesystem::remove_all(folder);
  // With a regular file in the folder's place no entry can be created below it, not even by root,
  // which a folder without write permission would not ensure.
  ASSERT_TRUE(writeFileAtomic(folder, "", 0600));
  auto refused = call("SetAutostart", Json::array({true}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(keyOf(refused.error()), "autostart.write");
  EXPECT_EQ(info()["autostart"], false);
}

// Start at login where the system has none, and without the facility at all.
TEST_F(AutomationServiceTest, AutostartUnsupported) {
  // Stands for a system without start at login: all three operations fail with the same error,
  // including the status query that Info depends on.
  struct Unsupported final : platform::Autostart {
    Result<void> enable(const std::vector<std::string>&) override {
      return fail(platform::ErrAutostartUnsupported);
    }
    Result<void> disable() override { return fail(platform::ErrAutostartUnsupported); }
    Result<bool> status() override { return fail(platform::ErrAutostartUnsupported); }
  };
  // The second facility is a null pointer. The service must treat it like the one that refuses:
  // Info reports off and unsupported without an error, while switching on returns
  // ErrAutostartUnsupported.
  for (std::shared_ptr<platform::Autostart> facility :
       {std::shared_ptr<platform::Autostart>(std::make_shared<Unsupported>()),
        std::shared_ptr<platform::Autostart>()}) {
    // Built directly and called without the dispatcher, because the fixture's service has the
    // system's own facility. The results are therefore struct fields and not JSON.
    AutomationService s(loop, nullptr, facility);
    EXPECT_FALSE(s.Info().Autostart);
    EXPECT_FALSE(s.Info().AutostartSupported);
    auto r = s.SetAutostart(true);
    ASSERT_FALSE(r);
    EXPECT_TRUE(is(r.error(), platform::ErrAutostartUnsupported));
  }
}

}  // namespace
}  // namespace qv::app
