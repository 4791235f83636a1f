// A StatusNotifier watcher for the window test's session bus: "standin_watcher host" starts with a
// registered host, "standin_watcher none" without one; SIGUSR1 registers the host, SIGUSR2 lets it
// go, SIGTERM ends it. It prints "ready" once it owns its name.
#include <glib-unix.h>

#include <cstdio>
#include <string_view>

#include "support/bus_standins.h"

int main(int argc, char** argv) {
  const bool host = argc > 1 && std::string_view(argv[1]) == "host";
  qv::testing::StandInWatcher watcher(host);
  if (!watcher.ok()) {
    std::fprintf(stderr, "standin_watcher: cannot own org.kde.StatusNotifierWatcher\n");
    return 1;
  }
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_unix_signal_add(SIGUSR1, [](gpointer w) -> gboolean {
    static_cast<qv::testing::StandInWatcher*>(w)->setHost(true);
    return G_SOURCE_CONTINUE;
  }, &watcher);
  g_unix_signal_add(SIGUSR2, [](gpointer w) -> gboolean {
    static_cast<qv::testing::StandInWatcher*>(w)->setHost(false);
    return G_SOURCE_CONTINUE;
  }, &watcher);
  g_unix_signal_add(SIGTERM, [](gpointer l) -> gboolean {
    g_main_loop_quit(static_cast<GMainLoop*>(l));
    return G_SOURCE_REMOVE;
  }, loop);
  std::printf("ready\n");
  std::fflush(stdout);
  g_main_loop_run(loop);
  g_main_loop_unref(loop);
  return 0;
}
