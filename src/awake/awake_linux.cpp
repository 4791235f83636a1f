#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <atomic>
#include <memory>

#include "awake/awake.h"

namespace qv::awake {

std::function<void()> Hold() {
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &err);
  if (bus == nullptr) {
    g_clear_error(&err);
    return [] {};  // no system bus: nothing to hold
  }
  GUnixFDList* fds = nullptr;
  GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
      bus, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "Inhibit",
      g_variant_new("(ssss)", "sleep:idle", "Quorvel", "Backup in progress", "block"), G_VARIANT_TYPE("(h)"),
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &fds, nullptr, &err);
  g_object_unref(bus);
  if (reply == nullptr) {
    g_clear_error(&err);
    return [] {};  // no logind: the run goes on without the hold
  }
  gint32 index = -1;
  g_variant_get(reply, "(h)", &index);
  g_variant_unref(reply);
  const int fd = fds != nullptr ? g_unix_fd_list_get(fds, index, nullptr) : -1;
  if (fds != nullptr) g_object_unref(fds);
  if (fd < 0) return [] {};
  // The inhibitor lasts while its descriptor is open.
  auto released = std::make_shared<std::atomic<bool>>(false);
  return [fd, released] {
    if (!released->exchange(true)) ::close(fd);
  };
}

}  // namespace qv::awake
