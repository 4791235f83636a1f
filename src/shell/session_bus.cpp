/*
 * Asks the session bus over GIO two things: whether a notification-area host is there, and to show
 * notifications whose click comes back with a target. Both halves work alike: the outer object
 * owns a State through a shared pointer, and each subscription or pending call holds its own
 * share, so a late answer still finds valid memory. The destructors clear `alive` first, which
 * turns such answers into no-ops. A host change ends in State::set, whether it comes from the
 * watcher's appearing, its leaving or its signals. A notification goes from send to notify, which
 * asks for the capabilities, then to State::send, and its ID is remembered for a later signal.
 */
#include "shell/session_bus.h"

#include <gio/gio.h>

#include <deque>
#include <utility>

namespace qv::shell {

namespace {

constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kNotifications = "org.freedesktop.Notifications";
constexpr const char* kNotificationsPath = "/org/freedesktop/Notifications";
// Notifications whose click is still remembered; older ones are forgotten.
constexpr size_t kRemembered = 32;
// The session bus answers at once or not at all.
constexpr int kCallTimeoutMs = 5000;

// Returns a reference the caller must drop with g_object_unref, or null when there is no session
// bus. The error is freed unread, since null alone tells the callers to go without.
GDBusConnection* sessionBus() {
  GError* err = nullptr;
  GDBusConnection* c = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (err) g_error_free(err);
  return c;
}

// A shared pointer carried through a C callback: the state lives as long as a callback may come.
template <class T>
gpointer hold(const std::shared_ptr<T>& p) {
  // Each hold needs exactly one release, either in the answer's callback or in the destroy
  // function given with a subscription.
  return new std::shared_ptr<T>(p);
}
template <class T>
void release(gpointer p) {
  delete static_cast<std::shared_ptr<T>*>(p);
}
template <class T>
T& held(gpointer p) {
  // Borrows the state without taking a share, so the reference is good only until the matching
  // release.
  return **static_cast<std::shared_ptr<T>*>(p);
}

}  // namespace

// ---- the notification-area host ----

struct TrayHostWatch::State {
  // Null without a session bus and again after the destructor; ask relies on this to make no call.
  GDBusConnection* bus = nullptr;
  guint watch = 0, signals = 0;
  bool alive = true;  // main thread only
  std::atomic<bool> shown{false};
  std::function<void(bool)> changed;

  // The exchange stores the new state and yields the old one in a single step, so a repeated state
  // is not reported. `shown` starts as false, so a first answer of "no host" calls nothing. After
  // the owner is gone, `shown` is left as it was.
  void set(bool now) {
    if (!alive || shown.exchange(now) == now) return;
    if (changed) changed(now);
  }

  // Asks the watcher whether a host is registered (another may remain after one left).
  static void ask(const std::shared_ptr<State>& s) {
    if (!s->bus) return;
    // NO_AUTO_START keeps the mere question from launching a watcher. A failed call, a timeout or
    // a property that is not a boolean counts as no host.
    g_dbus_connection_call(
        s->bus, kWatcher, kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", kWatcher, "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, nullptr,
        [](GObject* src, GAsyncResult* res, gpointer data) {
          State& st = held<State>(data);
          GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(src), res, nullptr);
          bool registered = false;
          if (reply) {
            GVariant* v = nullptr;
            g_variant_get(reply, "(v)", &v);
            if (v && g_variant_is_of_type(v, G_VARIANT_TYPE_BOOLEAN)) registered = g_variant_get_boolean(v);
            if (v) g_variant_unref(v);
            g_variant_unref(reply);
          }
          st.set(registered);
          // Must come after the last use of `st`, because this may be the share that keeps the
          // state alive.
          release<State>(data);
        },
        hold(s));
  }
};

TrayHostWatch::TrayHostWatch(std::function<void(bool)> changed) : s_(std::make_shared<State>()) {
  s_->changed = std::move(changed);
  s_->bus = sessionBus();
  if (!s_->bus) return;
  // A watcher that appears may have no host yet, so its arrival only leads to a question; when it
  // leaves, no host can be registered and the state becomes false at once.
  s_->watch = g_bus_watch_name_on_connection(
      s_->bus, kWatcher, G_BUS_NAME_WATCHER_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, gpointer data) {
        auto& p = *static_cast<std::shared_ptr<State>*>(data);
        if (p->alive) State::ask(p);
      },
      [](GDBusConnection*, const gchar*, gpointer data) { held<State>(data).set(false); }, hold(s_),
      [](gpointer d) { release<State>(d); });
  s_->signals = g_dbus_connection_signal_subscribe(
      s_->bus, kWatcher, kWatcher, nullptr, kWatcherPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal, GVariant*, gpointer data) {
        auto& p = *static_cast<std::shared_ptr<State>*>(data);
        if (!p->alive) return;
        const std::string name = signal ? signal : "";
        if (name == "StatusNotifierHostRegistered") p->set(true);
        // With two hosts of which one leaves, ask still gets true, set finds no change, and
        // `changed` is not called.
        if (name == "StatusNotifierHostUnregistered") State::ask(p);
      },
      hold(s_), [](gpointer d) { release<State>(d); });
}

TrayHostWatch::~TrayHostWatch() {
  // Cleared before anything is torn down, so that an answer still under way cannot call `changed`
  // on an owner that is gone.
  s_->alive = false;
  if (s_->bus) {
    if (s_->watch) g_bus_unwatch_name(s_->watch);
    if (s_->signals) g_dbus_connection_signal_unsubscribe(s_->bus, s_->signals);
    g_object_unref(s_->bus);
    s_->bus = nullptr;
  }
}

bool TrayHostWatch::shown() const { return s_->shown.load(); }

// ---- notifications ----

struct DesktopNotifier::State {
  GDBusConnection* bus = nullptr;
  guint signals = 0;
  bool alive = true;  // main thread only, like everything below
  std::string appName;
  std::function<void(const std::string&)> clicked;
  // Oldest in front. An entry leaves when clicked, when expired or dismissed, or when newer ones
  // push it out.
  std::deque<std::pair<guint32, std::string>> targets;  // notification ID → target

  struct Note {
    std::string title, body, target, action;
  };

  static void notify(const std::shared_ptr<State>& s, Note n) {
    if (!s->alive || !s->bus) return;
    // The capabilities decide whether the body is read as mark-up, so ask them first.
    auto* carried = new std::pair<std::shared_ptr<State>, Note>(s, std::move(n));
    g_dbus_connection_call(
        s->bus, kNotifications, kNotificationsPath, kNotifications, "GetCapabilities", nullptr,
        G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr,
        [](GObject* src, GAsyncResult* res, gpointer data) {
          // Takes over the pair at once, so it is freed on every way out of the callback.
          std::unique_ptr<std::pair<std::shared_ptr<State>, Note>> c(
              static_cast<std::pair<std::shared_ptr<State>, Note>*>(data));
          GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(src), res, nullptr);
          // Stays false when the server gives no answer; the notification is then still attempted,
          // with its body unescaped.
          bool markup = false;
          if (reply) {
            GVariantIter* it = nullptr;
            g_variant_get(reply, "(as)", &it);
            const gchar* cap = nullptr;
            // "&s" lends text that belongs to `reply`, so the reply may be released only after the
            // loop.
            while (it && g_variant_iter_loop(it, "&s", &cap)) {
              if (std::string_view(cap) == "body-markup") markup = true;
            }
            if (it) g_variant_iter_free(it);
            g_variant_unref(reply);
          }
          c->first->send(c->first, c->second, markup);
        },
        carried);
  }

  void send(const std::shared_ptr<State>& self, const Note& n, bool markup) {
    if (!alive || !bus) return;
    std::string body = n.body;
    if (markup) {
      // For a server that reads mark-up, "R&D" goes out as "R&amp;D"; escaped for any other
      // server, the entity itself would be displayed.
      gchar* esc = g_markup_escape_text(body.c_str(), static_cast<gssize>(body.size()));
      body = esc;
      g_free(esc);
    }
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    // Actions are a flat list of key and label in turn. The key "default" is the one `signal`
    // looks for.
    g_variant_builder_add(&actions, "s", "default");
    g_variant_builder_add(&actions, "s", n.action.c_str());
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&hints, "{sv}", "urgency", g_variant_new_byte(1));
    auto* carried = new std::pair<std::shared_ptr<State>, std::string>(self, n.target);
    // g_variant_new consumes both builders, so they need no clearing. The ID 0 asks for a new
    // notification instead of replacing one, and -1 leaves the expiry to the server.
    g_dbus_connection_call(
        bus, kNotifications, kNotificationsPath, kNotifications, "Notify",
        g_variant_new("(susssasa{sv}i)", appName.c_str(), 0u, "", n.title.c_str(), body.c_str(), &actions, &hints, -1),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr,
        [](GObject* src, GAsyncResult* res, gpointer data) {
          std::unique_ptr<std::pair<std::shared_ptr<State>, std::string>> c(
              static_cast<std::pair<std::shared_ptr<State>, std::string>*>(data));
          GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(src), res, nullptr);
          if (!reply) return;  // no notification server: nothing to show, nothing to tell
          guint32 id = 0;
          g_variant_get(reply, "(u)", &id);
          g_variant_unref(reply);
          State& st = *c->first;
          if (!st.alive) return;
          // The ID exists only once the server has answered, so the target travels with the call
          // until here. With 32 entries held, a 33rd drops the oldest, whose click then does
          // nothing.
          st.targets.emplace_back(id, std::move(c->second));
          while (st.targets.size() > kRemembered) st.targets.pop_front();
        },
        carried);
  }

  // The type checks come before g_variant_get, which requires a format that fits the value. IDs
  // that are not in `targets`, such as those of other programs, are ignored.
  void signal(const std::string& name, GVariant* params) {
    if (!alive) return;
    guint32 id = 0;
    if (name == "ActionInvoked" && g_variant_is_of_type(params, G_VARIANT_TYPE("(us)"))) {
      const gchar* action = nullptr;
      g_variant_get(params, "(u&s)", &id, &action);
      if (std::string_view(action) != "default") return;
      for (auto it = targets.begin(); it != targets.end(); ++it) {
        if (it->first != id) continue;
        // Copied first, as erasing destroys the entry. It is erased before `clicked` runs, so one
        // notification hands its target back once.
        std::string target = it->second;
        targets.erase(it);
        if (clicked) clicked(target);
        return;
      }
    } else if (name == "NotificationClosed" && g_variant_is_of_type(params, G_VARIANT_TYPE("(uu)"))) {
      guint32 reason = 0;
      g_variant_get(params, "(uu)", &id, &reason);
      // GNOME closes a clicked notification before it reports the action: forget only on expiry
      // or dismissal (reasons 1 and 2), keep it for a click that may follow.
      if (reason != 1 && reason != 2) return;
      // A close of ID 7 with reason 2 forgets its target; with reason 3 the entry stays until a
      // click or until newer ones displace it.
      std::erase_if(targets, [id](const auto& t) { return t.first == id; });
    }
  }
};

DesktopNotifier::DesktopNotifier(std::string appName, std::function<void(const std::string&)> clicked)
    : s_(std::make_shared<State>()) {
  // The name and callback are set before subscribing, so a signal never meets a half-filled state.
  s_->appName = std::move(appName);
  s_->clicked = std::move(clicked);
  s_->bus = sessionBus();
  if (!s_->bus) return;
  // From the server's owner only: the bus checks the sender.
  s_->signals = g_dbus_connection_signal_subscribe(
      s_->bus, kNotifications, kNotifications, nullptr, kNotificationsPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal, GVariant* params,
         gpointer data) { held<State>(data).signal(signal ? signal : "", params); },
      hold(s_), [](gpointer d) { release<State>(d); });
}

DesktopNotifier::~DesktopNotifier() {
  s_->alive = false;
  if (s_->bus) {
    if (s_->signals) g_dbus_connection_signal_unsubscribe(s_->bus, s_->signals);
    g_object_unref(s_->bus);
    s_->bus = nullptr;
  }
}

void DesktopNotifier::send(const std::string& title, const std::string& body, const std::string& target,
                           const std::string& action) {
  // The calls and their answers belong to the main context, whatever thread asks.
  auto* job = new std::pair<std::shared_ptr<State>, State::Note>(s_, State::Note{title, body, target, action});
  // Runs the job at once if the caller already owns the main context, otherwise queues it there.
  // The job holds a share of the state, so it may run after the notifier is gone; notify then sees
  // `alive` false and drops it.
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto* j = static_cast<std::pair<std::shared_ptr<State>, State::Note>*>(data);
        State::notify(j->first, std::move(j->second));
        return G_SOURCE_REMOVE;
      },
      job, [](gpointer data) { delete static_cast<std::pair<std::shared_ptr<State>, State::Note>*>(data); });
}

}  // namespace qv::shell
