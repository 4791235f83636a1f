// The loopback bridge: the page with its security headers, and the WebSocket's checks of Host,
// Origin and token before any call gets through.
#include "shell/serve.h"

#include <gtest/gtest.h>

#include "core/json.h"
#include "i18n/catalog.h"
#include "peers/net.h"
#include "shell/page.h"
#include "support/ws_client.h"

namespace qv::shell {
namespace {

using qv::testing::httpRequest;
using qv::testing::WsClient;

// Echoes every call's text back, so a test sees exactly what got through.
std::unique_ptr<ServeBridge> startEcho() {
  auto b = ServeBridge::start([](std::string_view msg, Reply reply) { reply("echo:" + std::string(msg)); });
  EXPECT_TRUE(b) << b.error().text();
  return std::move(*b);
}

std::string tokenOf(const ServeBridge& b) {
  const std::string a = b.address();
  return a.substr(a.find("#token=") + 7);
}

TEST(ServeBridge, AddressLineNamesLoopbackAndAFreshToken) {
  auto a = startEcho();
  auto b = startEcho();
  EXPECT_TRUE(a->address().starts_with("http://127.0.0.1:" + std::to_string(a->port()) + "/#token="));
  const std::string t = tokenOf(*a);
  EXPECT_EQ(t.size(), 64u);
  EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(t, tokenOf(*b));
  EXPECT_NE(a->port(), b->port());
}

TEST(ServeBridge, RefusesSocketsFromOtherHostsOriginsAndTokens) {
  auto b = startEcho();
  const std::string self = "127.0.0.1:" + std::to_string(b->port());
  struct Case {
    const char* what;
    std::string host, origin;
  };
  const Case refused[] = {
      {"foreign origin", self, "http://evil.example"},
      {"origin with another port", self, "http://127.0.0.1:1"},
      {"origin in other letter case", self, "HTTP://127.0.0.1:" + std::to_string(b->port())},
      {"https origin", self, "https://" + self},
      {"no origin", self, ""},
      {"name instead of address", "localhost:" + std::to_string(b->port()), "http://" + self},
      {"rebound host name", "evil.example:" + std::to_string(b->port()), "http://" + self},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    WsClient ws;
    EXPECT_EQ(ws.open(b->port(), "/bridge", c.host, c.origin), 403);
  }

  // The right Host and Origin open the socket, but only the token lets calls through.
  for (const std::string& bad : {std::string(R"({"token":"00"})"), R"({"token":")" + std::string(64, '0') + R"("})",
                                std::string(R"({"id":1,"service":"AppService","method":"Info","args":[]})"),
                                std::string("not json")}) {
    SCOPED_TRACE(bad);
    WsClient ws;
    ASSERT_EQ(ws.open(b->port(), "/bridge", self, "http://" + self), 101);
    ws.sendText(bad);
    auto f = ws.read();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->opcode, 8);
    EXPECT_EQ(f->closeCode(), 1008);
  }

  WsClient ws;
  ASSERT_EQ(ws.open(b->port(), "/bridge", self, "http://" + self), 101);
  ws.sendText(R"({"token":")" + tokenOf(*b) + R"("})");
  ws.sendText(R"({"id":1})");
  auto f = ws.read();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->opcode, 1);
  EXPECT_EQ(f->payload, R"(echo:{"id":1})");
}

// Another local user can open sockets but not give the token: such sockets are few, their frames
// small and their time short, while a page with the token keeps the large bound.
// A fixed port (for an SSH tunnel with the same port on both ends) keeps the rule: Host and Origin
// name exactly 127.0.0.1 and that port, whatever the browser's side of the tunnel might call it.
TEST(ServeBridge, FixedPortAcceptsExactlyItsOwnAddress) {
  const int port = peers::freePort();
  auto b = ServeBridge::start([](std::string_view msg, Reply reply) { reply("echo:" + std::string(msg)); }, {}, port);
  ASSERT_TRUE(b) << b.error().text();
  EXPECT_EQ((*b)->port(), port);
  EXPECT_TRUE((*b)->address().starts_with("http://127.0.0.1:" + std::to_string(port) + "/#token="));
  const std::string p = std::to_string(port), other = std::to_string(port == 65535 ? port - 1 : port + 1);
  struct Case {
    std::string host, origin;
    int status;
  };
  const Case cases[] = {
      {"127.0.0.1:" + p, "http://127.0.0.1:" + p, 101},
      {"localhost:" + p, "http://localhost:" + p, 403},
      {"[::1]:" + p, "http://[::1]:" + p, 403},
      {"127.0.0.1:" + other, "http://127.0.0.1:" + other, 403},  // a tunnel with another local port
      {"127.0.0.1", "http://127.0.0.1", 403},
      {"127.0.0.1:" + p, "http://127.0.0.1", 403},
      {"127.0.0.2:" + p, "http://127.0.0.2:" + p, 403},
      {"myserver:" + p, "http://myserver:" + p, 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + " " + c.origin);
    WsClient ws;
    EXPECT_EQ(ws.open(port, "/bridge", c.host, c.origin), c.status);
  }

  // The same port again is refused with the catalog's text, naming the port.
  auto again = ServeBridge::start([](std::string_view, Reply) {}, {}, port);
  ASSERT_FALSE(again);
  const auto* key = as<i18n::MessageKey>(again.error());
  ASSERT_NE(key, nullptr) << again.error().text();
  EXPECT_EQ(key->key, "serve.portInUse");
  EXPECT_NE(again.error().text().find(p), std::string::npos) << again.error().text();
}

TEST(ServeBridge, SocketsWithoutTheTokenAreFewSmallAndShortLived) {
  auto echo = [](std::string_view msg, Reply reply) { reply("echo:" + std::string(msg)); };
  {
    auto b = ServeBridge::start(echo, ServeLimits{.maxWaiting = 3, .tokenWait = std::chrono::milliseconds(800)});
    ASSERT_TRUE(b) << b.error().text();
    const std::string self = "127.0.0.1:" + std::to_string((*b)->port());
    WsClient page;
    ASSERT_EQ(page.open((*b)->port(), "/bridge", self, "http://" + self), 101);
    page.sendText(R"({"token":")" + tokenOf(**b) + R"("})");
    WsClient idle[3];
    for (auto& ws : idle) ASSERT_EQ(ws.open((*b)->port(), "/bridge", self, "http://" + self), 101);
    WsClient refused;
    EXPECT_EQ(refused.open((*b)->port(), "/bridge", self, "http://" + self), 503);
    // Each idle socket is closed once its time is up; the page with the token stays.
    for (auto& ws : idle) {
      auto f = ws.read();
      ASSERT_TRUE(f);
      EXPECT_EQ(f->opcode, 8);
      EXPECT_EQ(f->closeCode(), 1008);
    }
    page.sendText("still here");
    EXPECT_EQ(page.read()->payload, "echo:still here");
  }

  // Before the token, the announcement of a frame longer than a few kilobytes drops the socket
  // and frees its place; after the token, the same size goes through.
  auto b = ServeBridge::start(echo, ServeLimits{.maxWaiting = 1, .tokenWait = std::chrono::minutes(5)});
  ASSERT_TRUE(b) << b.error().text();
  const std::string self = "127.0.0.1:" + std::to_string((*b)->port());
  WsClient big;
  ASSERT_EQ(big.open((*b)->port(), "/bridge", self, "http://" + self), 101);
  big.sendFrameHead(64 * 1024);
  EXPECT_FALSE(big.read().has_value());
  WsClient page;
  ASSERT_EQ(page.open((*b)->port(), "/bridge", self, "http://" + self), 101);
  page.sendText(R"({"token":")" + tokenOf(**b) + R"("})");
  const std::string call(64 * 1024, 'x');
  page.sendText(call);
  auto f = page.read();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->payload, "echo:" + call);
}

TEST(ServeBridge, EventsReachOnlyPagesThatGaveTheTokenInOrder) {
  auto b = startEcho();
  const std::string self = "127.0.0.1:" + std::to_string(b->port());
  WsClient good, waiting;
  ASSERT_EQ(good.open(b->port(), "/bridge", self, "http://" + self), 101);
  ASSERT_EQ(waiting.open(b->port(), "/bridge", self, "http://" + self), 101);
  good.sendText(R"({"token":")" + tokenOf(*b) + R"("})");
  good.sendText("sync");  // once its echo is back, the token has been taken
  ASSERT_EQ(good.read()->payload, "echo:sync");

  std::string big(70000, 'x');  // longer than a 16-bit frame length
  for (int i = 0; i < 50; ++i) b->broadcast(std::to_string(i));
  b->broadcast(big);
  for (int i = 0; i < 50; ++i) {
    auto f = good.read();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->payload, std::to_string(i));
  }
  EXPECT_EQ(good.read()->payload.size(), big.size());
  EXPECT_FALSE(waiting.read(std::chrono::milliseconds(300)));
}

TEST(ServeBridge, ServesThePageWithItsSecurityHeaders) {
  auto b = startEcho();
  auto assets = pageAssets();
  ASSERT_FALSE(assets.empty()) << "the build carries no page";
  for (const Asset& a : assets) {
    SCOPED_TRACE(std::string(a.path));
    auto r = httpRequest(b->port(), "GET", std::string(a.path));
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.body, a.body);
    EXPECT_NE(r.head.find("Content-Type: " + std::string(a.contentType)), std::string::npos) << r.head;
    EXPECT_NE(r.head.find("X-Content-Type-Options: nosniff"), std::string::npos);
    EXPECT_NE(r.head.find("Content-Security-Policy: default-src 'none'; script-src 'self';"), std::string::npos);
  }
  auto index = httpRequest(b->port(), "GET", "/");
  EXPECT_EQ(index.status, 200);
  EXPECT_NE(index.head.find("Content-Type: text/html; charset=utf-8"), std::string::npos);
  EXPECT_NE(index.body.find("<div id=\"app\">"), std::string::npos);
  for (const Asset& a : assets) {
    if (a.path.ends_with(".js")) {
      EXPECT_EQ(a.contentType, "text/javascript; charset=utf-8");
    }
  }

  EXPECT_EQ(httpRequest(b->port(), "GET", "/nothing-here.js").status, 404);
  EXPECT_EQ(httpRequest(b->port(), "GET", "/../../etc/passwd").status, 404);
  EXPECT_EQ(httpRequest(b->port(), "POST", "/").status, 405);
}

TEST(ServeBridge, ConstantTimeEqual) {
  EXPECT_TRUE(constantTimeEqual("abc", "abc"));
  EXPECT_TRUE(constantTimeEqual("", ""));
  EXPECT_FALSE(constantTimeEqual("abc", "abd"));
  EXPECT_FALSE(constantTimeEqual("abc", "abcd"));
  EXPECT_FALSE(constantTimeEqual("xbc", "abc"));
}

}  // namespace
}  // namespace qv::shell

namespace qv::shell {
namespace {

TEST(Page, WindowStaysOnItsOwnPage) {
  const std::pair<const char*, bool> cases[] = {
      {"qv://app", true},           {"qv://app/", true},          {"qv://app/#/help", true},
      {"qv://app?x=1", true},       {"qv://app.evil/", false},    {"qv://apps/", false},
      {"qv://app@evil/", false},    {"qv://ap", false},           {"https://example.com/", false},
      {"http://127.0.0.1/", false}, {"file:///etc/passwd", false}, {"", false},
      {"QV://APP/", false},
  };
  for (const auto& [uri, own] : cases) EXPECT_EQ(isOwnPageURI(uri), own) << uri;
}

}  // namespace
}  // namespace qv::shell
