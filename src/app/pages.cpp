/*
 * Numbers each event, hands the same text to the window, the broadcast or both, and binds the
 * shell's operations to the current window. One mutex guards both targets and the counter, and it
 * stays held during the hand-over.
 */
#include "app/pages.h"

#include "app/bindings.h"
#include "core/log.h"
#include "i18n/catalog.h"

namespace qv::app {

void Pages::setWindow(Window* w) {
  std::lock_guard lock(mu_);
  window_ = w;
}

void Pages::setBroadcast(Broadcast b) {
  std::lock_guard lock(mu_);
  broadcast_ = std::move(b);
}

Window* Pages::window() const {
  std::lock_guard lock(mu_);
  return window_;
}

EventSender Pages::sender() {
  // The sender captures this, so the Pages object must outlive every sender it gives out.
  return [this](const std::string& name, const json::Json& data) { send(name, data); };
}

void Pages::send(const std::string& name, const json::Json& data) {
  if (!data.is_object()) {
    // Every listed event carries an object; anything else would leave the page without "seq".
    logLine("event " + name + " dropped: its payload is not an object");
    return;
  }
  std::lock_guard lock(mu_);
  if (window_ == nullptr && !broadcast_) return;
  json::Json msg = json::Json::object();
  msg["event"] = name;
  msg["data"] = data;
  // The stamp goes on the copy inside msg, since the caller's data is const; a "seq" already in
  // the payload is overwritten.
  msg["data"]["seq"] = ++seq_;
  std::string text = json::dump(msg);
  if (window_ != nullptr && broadcast_) {
    // The window gets a copy because the broadcast still needs the text, which it then takes by
    // move.
    window_->send(text);
    broadcast_(std::move(text));
  } else if (window_ != nullptr) {
    window_->send(std::move(text));
  } else {
    broadcast_(std::move(text));
  }
}

void bindRuntime(Dispatcher& d, const Pages& pages,
                 std::function<Result<void>(const std::string& url)> openURL) {
  on<DialogOptions>(d, "Runtime.OpenDialog",
                    [&pages](const DialogOptions& o) -> Result<std::string> {
                      // Looked up at each call, so a window set or removed after binding is taken
                      // into account.
                      auto* w = pages.window();
                      if (w == nullptr) return fail(i18n::Errorf("shell.noWindow"));
                      return w->chooseFile(o);
                    });
  on<std::string>(d, "Runtime.SetClipboard", [&pages](const std::string& text) -> Result<void> {
    auto* w = pages.window();
    if (w == nullptr) return fail(i18n::Errorf("shell.noWindow"));
    return w->setClipboard(text);
  });
  on<std::string>(d, "Runtime.OpenURL",
                  [openURL = std::move(openURL)](const std::string& url) { return openURL(url); });
}

}  // namespace qv::app
