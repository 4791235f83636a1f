// Stand-ins for the desktop's services on a session bus (GIO): a StatusNotifier watcher whose
// host comes and goes on request, and a notification server that records every Notify call and
// can report a click (ActionInvoked). Each owns its name on a connection of its own and serves
// on the thread-default main context of whoever made it.
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace qv::testing {

// A new connection to the session bus that owns `name`; nullptr when that fails.
inline GDBusConnection* ownOnSessionBus(const char* name) {
  GError* err = nullptr;
  // Only the address is asked for: g_bus_get_sync would return the connection shared by the whole
  // process, and closing that would cut off the code under test too.
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!address) {
    g_error_free(err);
    return nullptr;
  }
  // The message-bus flag makes GIO send the Hello call that gives this connection its unique name;
  // without it the bus would not accept RequestName.
  GDBusConnection* c = g_dbus_connection_new_for_address_sync(
      address, GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &err);
  g_free(address);
  if (!c) {
    g_error_free(err);
    return nullptr;
  }
  GVariant* r = g_dbus_connection_call_sync(c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                            "RequestName", g_variant_new("(su)", name, 4u /* do not queue */),
                                            G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  // Stays 0 when the call itself fails, so a failed call and a refused name both end in the branch
  // below.
  guint32 got = 0;
  if (r) {
    g_variant_get(r, "(u)", &got);
    g_variant_unref(r);
  }
  // 1 is the bus's reply for primary owner. If a real desktop service already holds the name, the
  // reply is another code, because queueing was declined.
  if (got != 1) {  // not the primary owner
    g_object_unref(c);
    return nullptr;
  }
  return c;
}

// Runs the default main context until `done` holds or `limit` passed; returns `done()`.
inline bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  // The steady clock keeps the limit right even if the system time is changed during the wait.
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    g_main_context_iteration(nullptr, FALSE);
    // Two milliseconds between rounds keep the wait from using a full core.
    g_usleep(2000);
  }
  return true;
}

// Tests check ok() first, then switch the host with setHost() and read what registered from
// items(). The bus callbacks hold a raw pointer to the object, so it must stay at one address
// while it lives.
class StandInWatcher {
 public:
  // The starting host state is set before the object is exported, so the first property read
  // already sees it. Without the name, bus_ stays null and nothing is registered.
  explicit StandInWatcher(bool host) : host_(host) {
    bus_ = ownOnSessionBus("org.kde.StatusNotifierWatcher");
    if (!bus_) return;
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kXml, nullptr);
    static const GDBusInterfaceVTable vtable = {&StandInWatcher::method, &StandInWatcher::property, nullptr, {}};
    reg_ = g_dbus_connection_register_object(bus_, "/StatusNotifierWatcher", info->interfaces[0], &vtable, this, nullptr,
                                             nullptr);
    // The registration holds its own reference to the interface description, so the parsed node
    // can be released here.
    g_dbus_node_info_unref(info);
  }
  ~StandInWatcher() {
    if (!bus_) return;
    g_dbus_connection_unregister_object(bus_, reg_);
    g_dbus_connection_close_sync(bus_, nullptr, nullptr);
    g_object_unref(bus_);
  }
  bool ok() const { return bus_ != nullptr; }
  // The host registers or leaves, with the watcher's signal.
  void setHost(bool on) {
    // Changed before the signal goes out: a client that reads the property in response must get
    // the new value.
    host_ = on;
    g_dbus_connection_emit_signal(bus_, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                  on ? "StatusNotifierHostRegistered" : "StatusNotifierHostUnregistered", nullptr,
                                  nullptr);
    // Emitting only queues the message; the flush sends it before the call returns.
    g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
  }
  // In order of registration, with repeats kept; entries are not removed when an item leaves the
  // bus.
  const std::vector<std::string>& items() const { return items_; }

 private:
  // GDBus checks incoming calls against this description and rejects unknown methods and wrong
  // argument types itself, so the handlers can unpack their parameters without checking.
  static constexpr const char* kXml = R"(<node><interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
    <signal name="StatusNotifierHostUnregistered"/>
  </interface></node>)";

  static void method(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* name,
                     GVariant* params, GDBusMethodInvocation* inv, gpointer data) {
    auto* self = static_cast<StandInWatcher*>(data);
    if (std::string_view(name) == "RegisterStatusNotifierItem") {
      const gchar* service = nullptr;
      g_variant_get(params, "(&s)", &service);
      // An item may register with only an object path, and then the caller's unique name is put in
      // front: "/StatusNotifierItem" from ":1.42" is kept as ":1.42/StatusNotifierItem". A service
      // name is kept as it came.
      self->items_.push_back(std::string(service && service[0] == '/' ? sender : "") + (service ? service : ""));
    }
    // Both methods return nothing, so an empty reply serves for each. RegisterStatusNotifierHost
    // is accepted without effect: host_ follows setHost() alone.
    g_dbus_method_invocation_return_value(inv, nullptr);
  }
  static GVariant* property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                            gpointer data) {
    auto* self = static_cast<StandInWatcher*>(data);
    const std::string_view n = name;
    if (n == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(self->host_);
    if (n == "ProtocolVersion") return g_variant_new_int32(0);
    // What remains is the list of items. The explicit "as" type lets the builder produce a valid
    // array even when there are none.
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
    for (const auto& i : self->items_) g_variant_builder_add(&b, "s", i.c_str());
    return g_variant_builder_end(&b);
  }

  bool host_;
  GDBusConnection* bus_ = nullptr;
  guint reg_ = 0;
  std::vector<std::string> items_;
};

// Each Notify call gets an ID and is kept in calls(); a test takes the ID from there and plays the
// user with click() or closed(). As with the watcher, the callbacks hold a raw pointer, so the
// object must not move.
class StandInNotifications {
 public:
  struct Call {
    std::string app, icon, title, body;
    // Flat, as sent on the bus: action key and label alternate, so one button takes two entries.
    std::vector<std::string> actions;
    // The same number the caller received in reply, and the one to pass to click() or closed().
    guint32 id = 0;
  };

  // With markup set, the server also announces "body-markup", so both ways a client may format its
  // body can be tested.
  explicit StandInNotifications(bool markup = false) : markup_(markup) {
    bus_ = ownOnSessionBus("org.freedesktop.Notifications");
    if (!bus_) return;
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kXml, nullptr);
    static const GDBusInterfaceVTable vtable = {&StandInNotifications::method, nullptr, nullptr, {}};
    reg_ = g_dbus_connection_register_object(bus_, "/org/freedesktop/Notifications", info->interfaces[0], &vtable, this,
                                             nullptr, nullptr);
    g_dbus_node_info_unref(info);
  }
  ~StandInNotifications() {
    if (!bus_) return;
    g_dbus_connection_unregister_object(bus_, reg_);
    g_dbus_connection_close_sync(bus_, nullptr, nullptr);
    g_object_unref(bus_);
  }
  bool ok() const { return bus_ != nullptr; }
  // The list grows while the main context runs, so a reference to one entry may dangle after the
  // next Notify; copy the entry or fetch it again.
  const std::vector<Call>& calls() const { return calls_; }

  // The user clicked notification `id` (action "default"), or closed it (`reason` 2).
  void emit(const char* signal, GVariant* params) {
    g_dbus_connection_emit_signal(bus_, nullptr, "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                                  signal, params, nullptr);
    g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
  }
  // The ID is sent as given, without a check against calls(), so a test can also report a click on
  // a notification that is unknown here.
  void click(guint32 id, const char* action = "default") { emit("ActionInvoked", g_variant_new("(us)", id, action)); }
  void closed(guint32 id, guint32 reason) { emit("NotificationClosed", g_variant_new("(uu)", id, reason)); }

 private:
  static constexpr const char* kXml = R"(<node><interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="Notify"><arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/></method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetServerInformation"><arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/></method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  </interface></node>)";

  static void method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GVariant* params,
                     GDBusMethodInvocation* inv, gpointer data) {
    auto* self = static_cast<StandInNotifications*>(data);
    const std::string_view n = name;
    if (n == "GetCapabilities") {
      GVariantBuilder b;
      g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
      g_variant_builder_add(&b, "s", "body");
      g_variant_builder_add(&b, "s", "actions");
      if (self->markup_) g_variant_builder_add(&b, "s", "body-markup");
      // g_variant_new finishes the builder and takes its content, so it needs no separate end or
      // clear.
      g_dbus_method_invocation_return_value(inv, g_variant_new("(as)", &b));
    } else if (n == "Notify") {
      const gchar *app, *icon, *title, *body;
      guint32 replaces = 0;
      GVariantIter* actions = nullptr;
      GVariant* hints = nullptr;
      gint32 timeout = 0;
      // The & strings are borrowed from params and live only as long as it does. The action
      // iterator and the hints are owned here and are released below.
      g_variant_get(params, "(&su&s&s&sas@a{sv}i)", &app, &replaces, &icon, &title, &body, &actions, &hints, &timeout);
      // The IDs start at 1, since 0 means "replaces nothing" in this protocol. A call that
      // replaces an earlier notification still gets a new ID and its own entry, so the list shows
      // every call made.
      Call c{app, icon, title, body, {}, ++self->lastID_};
      const gchar* a = nullptr;
      while (g_variant_iter_loop(actions, "&s", &a)) c.actions.emplace_back(a);
      g_variant_iter_free(actions);
      g_variant_unref(hints);
      // Recorded before the reply is sent, so a caller that has its ID can already be found in
      // calls().
      self->calls_.push_back(std::move(c));
      g_dbus_method_invocation_return_value(inv, g_variant_new("(u)", self->lastID_));
    } else if (n == "GetServerInformation") {
      g_dbus_method_invocation_return_value(inv, g_variant_new("(ssss)", "stand-in", "tests", "1", "1.2"));
    } else {
      // CloseNotification gets an empty reply and no NotificationClosed signal; a test that needs
      // the signal sends it with closed().
      g_dbus_method_invocation_return_value(inv, nullptr);
    }
  }

  bool markup_;
  GDBusConnection* bus_ = nullptr;
  guint reg_ = 0;
  guint32 lastID_ = 0;
  std::vector<Call> calls_;
};

}  // namespace qv::testing
