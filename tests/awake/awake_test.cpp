// The sleep inhibitor against a stand-in logind on a private message bus.
#include "awake/awake.h"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include <filesystem>
#include <iterator>

#include <gtest/gtest.h>

#include "peers/sshd.h"
#include "support/env.h"

namespace qv::awake {
namespace {

using namespace std::chrono_literals;

const char* kIntrospection =
    "<node><interface name='org.freedesktop.login1.Manager'>"
    "<method name='Inhibit'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='h' direction='out'/></method>"
    "</interface></node>";

// Answers Inhibit like logind: it hands out one end of a pipe and keeps the other, which sees
// the end of file once every copy of the handed-out end is closed.
struct FakeLogind {
  std::mutex mu;
  std::string what, who, mode;
  int keptEnd = -1;

  static void onCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
                     GDBusMethodInvocation* inv, gpointer ud) {
    auto* self = static_cast<FakeLogind*>(ud);
    const gchar *what, *who, *why, *mode;
    g_variant_get(params, "(&s&s&s&s)", &what, &who, &why, &mode);
    int p[2];
    if (::pipe(p) != 0) return;
    {
      std::lock_guard lk(self->mu);
      self->what = what;
      self->who = who;
      self->mode = mode;
      self->keptEnd = p[0];
    }
    GUnixFDList* list = g_unix_fd_list_new_from_array(&p[1], 1);  // takes p[1]
    g_dbus_method_invocation_return_value_with_unix_fd_list(inv, g_variant_new("(h)", 0), list);
    g_object_unref(list);
  }
};

// Whether the inhibitor's descriptor was closed on the caller's side.
bool released(int keptEnd) {
  pollfd p{.fd = keptEnd, .events = POLLIN, .revents = 0};
  return ::poll(&p, 1, 2000) == 1 && (p.revents & (POLLHUP | POLLIN)) != 0;
}

// Without a system bus a hold is nothing: a callable release, and no descriptor kept open (the
// first attempt may set up the library's own worker, so it is made before counting).
TEST(Awake, NoSystemBusIsANoOp) {
  qv::testing::ScopedEnv bus("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/qv-bus");
  auto openDescriptors = [] {
    return std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator{});
  };
  Hold()();
  const auto before = openDescriptors();
  auto release = Hold();
  ASSERT_TRUE(release);
  EXPECT_EQ(openDescriptors(), before);
  release();
  release();
  EXPECT_EQ(openDescriptors(), before);
}

TEST(Awake, HoldsALogindInhibitorUntilReleased) {
  // A private message bus that stands in for the system bus.
  auto daemon = peers::runCommand({"dbus-daemon", "--session", "--fork", "--print-address=1", "--print-pid=1"});
  ASSERT_EQ(daemon.status, 0) << daemon.err;
  const std::string address = daemon.out.substr(0, daemon.out.find('\n'));
  const int daemonPid = std::stoi(daemon.out.substr(daemon.out.find('\n') + 1));
  qv::testing::ScopedEnv bus("DBUS_SYSTEM_BUS_ADDRESS", address.c_str());

  FakeLogind fake;
  GMainContext* ctx = g_main_context_new();
  GMainLoop* loop = g_main_loop_new(ctx, FALSE);
  std::atomic<bool> ready = false;
  std::thread server([&] {
    g_main_context_push_thread_default(ctx);
    GError* err = nullptr;
    GDBusConnection* conn = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    GDBusInterfaceVTable vtable{FakeLogind::onCall, nullptr, nullptr, {}};
    g_dbus_connection_register_object(conn, "/org/freedesktop/login1", info->interfaces[0], &vtable, &fake, nullptr,
                                      nullptr);
    GVariant* owned = g_dbus_connection_call_sync(conn, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "RequestName",
                                                  g_variant_new("(su)", "org.freedesktop.login1", 4u), nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (owned != nullptr) g_variant_unref(owned);
    ready = true;
    g_main_loop_run(loop);
    g_dbus_node_info_unref(info);
    g_object_unref(conn);
    g_main_context_pop_thread_default(ctx);
  });
  while (!ready) std::this_thread::sleep_for(10ms);

  auto release = Hold();
  int kept = -1;
  {
    std::lock_guard lk(fake.mu);
    EXPECT_EQ(fake.what, "sleep:idle");
    EXPECT_EQ(fake.who, "Quorvel");
    EXPECT_EQ(fake.mode, "block");
    kept = fake.keptEnd;
  }
  ASSERT_GE(kept, 0);
  pollfd p{.fd = kept, .events = POLLIN, .revents = 0};
  EXPECT_EQ(::poll(&p, 1, 100), 0);  // still held
  release();
  EXPECT_TRUE(released(kept));
  release();  // a second call changes nothing

  g_main_loop_quit(loop);
  server.join();
  g_main_loop_unref(loop);
  g_main_context_unref(ctx);
  ::close(kept);
  ::kill(daemonPid, SIGTERM);
}

}  // namespace
}  // namespace qv::awake
