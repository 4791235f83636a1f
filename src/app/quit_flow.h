// Quitting, guarded: while a backup runs the user is asked first ("Stop and quit" / "Don't
// quit"), because quitting stops the backup and no snapshot reaches the archive. The flow also
// owns the quitting flag that the window's closing hook and the shell's should-quit hook read:
// once it is set the window may close and a quit passes.
//
// Threads. request(), shouldQuit() and the answer run on the user-interface thread; stopAndQuit()
// there too (signal sources are dispatched by the main loop). Waiting for runs to end happens on
// a thread of the flow's own, so the window stays responsive; the destructor joins it.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/context.h"

namespace qv::app {

class QuitFlow {
 public:
  struct Hooks {
    // IDs of the projects whose run is in progress (any thread).
    std::function<std::vector<std::string>()> running;
    // Shows the window and, over it, the question; `answer` gets true for "Stop and quit" and
    // false for "Don't quit" (the default, also Escape and closing). Empty: there is nobody to
    // ask (no window), and a request stops and quits at once.
    std::function<void(std::function<void(bool)> answer)> ask;
    // Brings the open question to the front again.
    std::function<void()> present;
    // Closes the open question without an answer.
    std::function<void()> dismiss;
    // Cancels every run and waits until none is left or `ctx` ends.
    std::function<void(const Context& ctx)> cancelAll;
    // Ends the application (any thread). The shell asks shouldQuit(), which passes by then.
    std::function<void()> quit;
  };

  QuitFlow(const Context& root, Hooks hooks, std::chrono::milliseconds cancelWait = std::chrono::seconds(15));
  // join().
  ~QuitFlow();
  QuitFlow(const QuitFlow&) = delete;
  QuitFlow& operator=(const QuitFlow&) = delete;

  // Quit, asking first when a backup runs. While a question is open, it is only brought to the
  // front: there is never a second one.
  void request();
  // The shell's should-quit hook: yes when the flag is set or nothing runs (the flag is then
  // set); otherwise the question is asked and the quit abandoned for now.
  bool shouldQuit();
  // Quit without asking (SIGTERM, SIGINT: at logout nobody answers): an open question goes,
  // runs are cancelled and waited for (at most the cancel wait), then the application quits.
  void stopAndQuit();
  // For the update manager's restart: sets the flag; the returned function clears it again.
  std::function<void()> beforeQuit();

  bool quitting() const { return quitting_.load(); }
  // Waits for the flow's thread (call after the runs were cancelled, or it waits up to the
  // cancel wait).
  void join();

 private:
  void cancelThenQuit();

  Hooks h_;
  Context root_;
  std::chrono::milliseconds cancelWait_;
  std::atomic<bool> quitting_{false};
  bool asking_ = false;  // user-interface thread only
  std::mutex mu_;
  bool started_ = false;  // the cancel-then-quit thread ran or runs
  std::jthread worker_;
};

}  // namespace qv::app
