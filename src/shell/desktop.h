// The desktop shell: the application's main window with the page in a web view, the
// notification-area icon and its menu, question dialogs and the user-interface thread.
// Everything here runs on the main thread; other threads reach it through `post`/`runOnUI`.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"
#include "shell/transport.h"

namespace qv::shell {

struct WindowOptions {
  std::string title;
  int width = 0, height = 0;
  int minWidth = 0, minHeight = 0;
  std::string startPath = "/";
  unsigned char red = 0, green = 0, blue = 0;  // background, fully opaque
  bool hidden = false;
  bool devTools = false;
};

struct MenuItem {
  enum class Kind { Action, Separator };
  Kind kind = Kind::Action;
  std::string label;
  bool enabled = true;
  std::function<void()> onClick;

  static MenuItem action(std::string label, std::function<void()> fn) {
    return MenuItem{Kind::Action, std::move(label), true, std::move(fn)};
  }
  static MenuItem disabled(std::string label) { return MenuItem{Kind::Action, std::move(label), false, {}}; }
  static MenuItem separator() { return MenuItem{Kind::Separator, {}, false, {}}; }
};

struct FileDialogOptions {
  std::string title;
  bool files = true;
  bool folders = false;
  bool createFolders = false;
  bool showHidden = false;
};

class Desktop {
 public:
  // Initialises the toolkit; fails when no display can be opened.
  static Result<std::unique_ptr<Desktop>> create(std::string name);
  ~Desktop();
  Desktop(const Desktop&) = delete;
  Desktop& operator=(const Desktop&) = delete;

  // The main window with the page from the carried files; `onMessage` receives the page's calls.
  void createWindow(const WindowOptions& opts, OnMessage onMessage);
  // What closing the window does: close it (the application ends), hide it, or minimize it.
  enum class OnClose { Close, Hide, Minimize };
  // Asked when the window is about to close; without a hook it hides.
  void setClosingHook(std::function<OnClose()> onClose);
  // Asked before every quit; answering false abandons it.
  void setShouldQuit(std::function<bool()> shouldQuit);

  void show();  // shows and focuses the window
  void hide();
  // Minimizes the window; a hidden one is shown minimized.
  void minimize();
  bool isVisible() const;  // any thread
  bool isActive() const;   // the window has the keyboard focus (any thread)

  // Notification-area icon with a tooltip and a menu; labels change through setMenuLabel and show
  // as written ("_" included).
  void createTray(const std::string& tooltip, std::vector<MenuItem> items);
  void setMenuLabel(size_t index, const std::string& label);
  void refreshMenu();

  // A question with two buttons over the window; `done` gets true for `yes`. `no` is the default,
  // has the focus and is the cancel button (Escape or closing the dialog). A new question
  // replaces an open one.
  void question(const std::string& title, const std::string& message, const std::string& yes,
                const std::string& no, std::function<void(bool yes)> done);
  // Brings the open question to the front; closes it without calling its `done`.
  void presentQuestion();
  void dismissQuestion();

  // A modal chooser over the window (UI thread only): the chosen path, or "" when cancelled.
  std::string chooseFile(const FileDialogOptions& opts);
  // Puts `text` on the clipboard (UI thread only).
  void setClipboard(const std::string& text);

  // Sends a message to the page; messages sent before the page is ready wait for it.
  void sendToPage(std::string message);

  // Runs `fn` on the user-interface thread; `post` returns at once, `runOnUI` waits for the result.
  void post(std::function<void()> fn);
  Result<void> runOnUI(std::function<Result<void>()> fn);
  // Runs `fn` on the user-interface thread once `ms` milliseconds have passed (if the loop still
  // runs then).
  void after(unsigned ms, std::function<void()> fn);

  // Runs the event loop until quit() succeeds.
  void run();
  // Asks the should-quit hook, then closes the window and ends the event loop.
  void quit();

  struct Impl;

 private:
  explicit Desktop(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qv::shell
