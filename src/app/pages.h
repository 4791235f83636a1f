// Where events go: the window's page and the bridge's pages, each event stamped with its place in
// the process's one sequence. And the shell's own functions that the page calls besides the
// services (the file dialog, the clipboard, the system's browser).
//
// Order. Every event handed to a page carries "seq" in its payload object: 1 for the first event of
// this process, one more for each later one, whatever its name. Events are stamped and handed to
// the transports under one lock, so every page sees them in "seq" order; a page that sees a number
// skipped knows it missed an event. Before any transport exists nothing is sent and nothing
// counted.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "app/dispatcher.h"
#include "app/events.h"
#include "core/error.h"
#include "core/json.h"

namespace qv::app {

// Options of the shell's file dialog, as the page sends them.
struct DialogOptions {
  using JsonRecord = void;
  std::string Title;
  bool Files = true, Folders = false, CreateFolders = false, ShowHidden = false;
};
template <class V, class R>
requires std::same_as<std::remove_const_t<R>, DialogOptions>
void visitFields(V& v, R& r) {
  v("title", r.Title);
  v("files", r.Files);
  v("folders", r.Folders);
  v("createFolders", r.CreateFolders);
  v("showHidden", r.ShowHidden);
}

// The window, as the pages see it: its page, and the functions that run on its user-interface
// thread.
class Window {
 public:
  virtual ~Window() = default;
  // Queues `message` for the window's page; never blocks.
  virtual void send(std::string message) = 0;
  // The chosen path; empty when the user cancelled.
  virtual Result<std::string> chooseFile(const DialogOptions& o) = 0;
  virtual Result<void> setClipboard(const std::string& text) = 0;
};

class Pages {
 public:
  // Hands a text to every page of the bridge; never blocks.
  using Broadcast = std::function<void(std::string message)>;

  // The window (null: none) and the bridge (empty: none). Once a call returns, no event is being
  // handed to what it replaced, so that may go.
  void setWindow(Window* w);
  void setBroadcast(Broadcast b);
  Window* window() const;

  // Sends `name` with `data` (a JSON object) to every page, stamped with the next "seq".
  void emit(Event name, const json::Json& data) { send(std::string(name.name), data); }
  // The services' sender: the same, for names the services checked against kEvents.
  EventSender sender();

 private:
  void send(const std::string& name, const json::Json& data);

  mutable std::mutex mu_;
  Window* window_ = nullptr;
  Broadcast broadcast_;
  uint64_t seq_ = 0;
};

// Binds the shell's functions: "Runtime.OpenDialog" and "Runtime.SetClipboard" on the window
// (without one, as under --serve, they fail with "shell.noWindow"; the page then uses the
// browser's own), and "Runtime.OpenURL" through `openURL`. `pages` must outlive the dispatcher's
// calls.
void bindRuntime(Dispatcher& d, const Pages& pages,
                 std::function<Result<void>(const std::string& url)> openURL);

}  // namespace qv::app
