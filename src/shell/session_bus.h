// The desktop session's bus, for what the window needs besides the toolkit: whether the desktop
// shows notification-area icons (a StatusNotifier host), and desktop notifications
// (org.freedesktop.Notifications). GIO only; the callbacks run on the main context, which the
// shell's event loop runs. Without a session bus there is no host and no notification.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

namespace qv::shell {

// Follows the StatusNotifier watcher of the session: a host is shown while the watcher is on the
// bus and says IsStatusNotifierHostRegistered, and changes with the watcher's appearing and
// leaving and its StatusNotifierHostRegistered/Unregistered signals. Make and drop it on the main
// thread.
class TrayHostWatch {
 public:
  // `changed` gets the new state on the main context, only when it changed.
  explicit TrayHostWatch(std::function<void(bool shown)> changed);
  ~TrayHostWatch();
  TrayHostWatch(const TrayHostWatch&) = delete;
  TrayHostWatch& operator=(const TrayHostWatch&) = delete;

  // Any thread.
  bool shown() const;

  struct State;

 private:
  std::shared_ptr<State> s_;
};

// Sends notifications with one action, "default" (clicking the notification), and hands the
// notification's target back when it is clicked. A direct call rather than GNotification: that
// needs a registered GApplication with an installed desktop file and activates actions by
// starting the application over D-Bus, which this program (with its own single-instance guard)
// does not do. Make and drop it on the main thread; send() from any thread.
class DesktopNotifier {
 public:
  // `clicked` gets the target of a clicked notification on the main context.
  explicit DesktopNotifier(std::string appName, std::function<void(const std::string& target)> clicked);
  ~DesktopNotifier();
  DesktopNotifier(const DesktopNotifier&) = delete;
  DesktopNotifier& operator=(const DesktopNotifier&) = delete;

  // Plain texts; the body is escaped for servers that read mark-up. `action` labels the click.
  void send(const std::string& title, const std::string& body, const std::string& target, const std::string& action);

  struct State;

 private:
  std::shared_ptr<State> s_;
};

}  // namespace qv::shell
