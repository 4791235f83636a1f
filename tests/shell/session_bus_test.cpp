// The window's use of the session bus against stand-ins on a private bus (run under
// dbus-run-session): the notification-area host followed as it comes and goes, and desktop
// notifications as the server receives them, in both languages, with the click handed back. The
// texts the stand-in received are kept in test-artifacts/desktop-notifications.txt.
#include "shell/session_bus.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include "app/desktop_rules.h"
#include "i18n/catalog.h"
#include "support/bus_standins.h"

namespace qv::shell {
namespace {

using qv::testing::pumpUntil;
using qv::testing::StandInNotifications;
using qv::testing::StandInWatcher;
using namespace std::chrono_literals;

class SessionBus : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "run under dbus-run-session";
  }
};

TEST_F(SessionBus, TrayHostIsFollowedAsItComesAndGoes) {
  std::vector<bool> heard;
  TrayHostWatch watch([&](bool shown) { heard.push_back(shown); });
  // No watcher on the bus: no host, and nothing changes.
  pumpUntil([] { return false; }, 300ms);
  EXPECT_FALSE(watch.shown());
  EXPECT_TRUE(heard.empty());
  {
    // A watcher without a host is no place for an icon.
    StandInWatcher bare(false);
    ASSERT_TRUE(bare.ok());
    pumpUntil([] { return false; }, 300ms);
    EXPECT_FALSE(watch.shown());
    // Its host registers, leaves and comes back, as a panel that restarts.
    bare.setHost(true);
    EXPECT_TRUE(pumpUntil([&] { return watch.shown(); }));
    bare.setHost(false);
    EXPECT_TRUE(pumpUntil([&] { return !watch.shown(); }));
    bare.setHost(true);
    EXPECT_TRUE(pumpUntil([&] { return watch.shown(); }));
  }
  // The watcher left the bus with its host.
  EXPECT_TRUE(pumpUntil([&] { return !watch.shown(); }));
  {
    // A watcher that appears with a host already registered.
    StandInWatcher full(true);
    ASSERT_TRUE(full.ok());
    EXPECT_TRUE(pumpUntil([&] { return watch.shown(); }));
  }
  EXPECT_TRUE(pumpUntil([&] { return !watch.shown(); }));
  EXPECT_EQ(heard, (std::vector<bool>{true, false, true, false, true, false}));
}

TEST_F(SessionBus, NotificationsInTheUsersLanguageAndTheirClicks) {
  std::ofstream record(std::filesystem::path(QV_ARTIFACTS) / "desktop-notifications.txt");
  struct Case {
    const char* lang;
    const char* title;
    const char* action;
  };
  for (const Case& c : {Case{"en", "Backup of \"Shop & <Co>\" failed", "Show"},
                        Case{"ru", "Бэкап «Shop & <Co>» не удался", "Показать"}}) {
    SCOPED_TRACE(c.lang);
    ASSERT_TRUE(i18n::setLang(c.lang));
    StandInNotifications server;
    ASSERT_TRUE(server.ok());
    std::vector<std::string> clicked;
    DesktopNotifier notifier("Quorvel", [&](const std::string& target) { clicked.push_back(target); });
    const auto n = app::desktopNotice(
        app::Outcome::backup("p1", "Shop & <Co>", "error", "\n  connection refused by 10.0.0.1:22 \nsecond line\n", 0,
                             true),
        false, false);
    ASSERT_TRUE(n);
    // From another thread, as a run's end is.
    std::thread([&] { notifier.send(n->title, n->body, n->projectID, i18n::T("desk.open")); }).join();
    ASSERT_TRUE(pumpUntil([&] { return server.calls().size() == 1; }));
    const auto& got = server.calls()[0];
    EXPECT_EQ(got.app, "Quorvel");
    EXPECT_EQ(got.title, c.title);
    EXPECT_EQ(got.body, "connection refused by 10.0.0.1:22");  // plain: this server reads no mark-up
    EXPECT_EQ(got.actions, (std::vector<std::string>{"default", c.action}));
    record << "[" << c.lang << "] " << got.app << " — " << got.title << "\n    " << got.body << "\n    actions: "
           << got.actions[0] << " (\"" << got.actions[1] << "\")\n";

    // Another action, an unknown notification: nothing. The click: the project's log.
    server.click(got.id, "other");
    server.click(got.id + 100);
    server.click(got.id);
    ASSERT_TRUE(pumpUntil([&] { return !clicked.empty(); }));
    pumpUntil([] { return false; }, 200ms);
    EXPECT_EQ(clicked, (std::vector<std::string>{"p1"}));
  }
  ASSERT_TRUE(i18n::setLang("en"));
}

TEST_F(SessionBus, MarkupIsEscapedAndDismissedNotificationsForgotten) {
  StandInNotifications server(/*markup=*/true);
  ASSERT_TRUE(server.ok());
  std::vector<std::string> clicked;
  DesktopNotifier notifier("Quorvel", [&](const std::string& target) { clicked.push_back(target); });
  notifier.send("t", "<b>x</b> & y", "", "Show");
  notifier.send("t", "second", "p2", "Show");
  ASSERT_TRUE(pumpUntil([&] { return server.calls().size() == 2; }));
  EXPECT_EQ(server.calls()[0].body, "&lt;b&gt;x&lt;/b&gt; &amp; y");
  // A dismissed notification is forgotten; a clicked one with no project opens Settings ("").
  server.closed(server.calls()[1].id, 2);
  server.click(server.calls()[1].id);
  server.click(server.calls()[0].id);
  ASSERT_TRUE(pumpUntil([&] { return !clicked.empty(); }));
  pumpUntil([] { return false; }, 200ms);
  EXPECT_EQ(clicked, (std::vector<std::string>{""}));
}

TEST_F(SessionBus, NoNotificationServerIsNoFault) {
  std::vector<std::string> clicked;
  DesktopNotifier notifier("Quorvel", [&](const std::string& target) { clicked.push_back(target); });
  notifier.send("t", "b", "p", "Show");
  pumpUntil([] { return false; }, 500ms);
  EXPECT_TRUE(clicked.empty());
}

}  // namespace
}  // namespace qv::shell
