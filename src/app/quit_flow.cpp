/*
 * Ends the application without cutting a running backup unasked. With nothing running a quit
 * passes at once; otherwise a "stop" answer, or stopAndQuit, starts a single worker thread that
 * cancels the runs and then quits. asking_ belongs to the user-interface thread, while mu_ guards
 * started_ and worker_.
 */
#include "app/quit_flow.h"

namespace qv::app {

QuitFlow::QuitFlow(const Context& root, Hooks hooks, std::chrono::milliseconds cancelWait)
    : h_(std::move(hooks)), root_(root), cancelWait_(cancelWait) {}

QuitFlow::~QuitFlow() { join(); }

void QuitFlow::request() {
  if (quitting_ || h_.running().empty()) {
    quitting_ = true;
    h_.quit();
    return;
  }
  if (!h_.ask) {
    cancelThenQuit();
    return;
  }
  if (asking_) {
    if (h_.present) h_.present();
    return;
  }
  asking_ = true;
  h_.ask([this](bool stop) {
    asking_ = false;
    if (stop) cancelThenQuit();
  });
}

bool QuitFlow::shouldQuit() {
  if (quitting_ || h_.running().empty()) {
    quitting_ = true;
    return true;
  }
  request();
  return false;
}

void QuitFlow::stopAndQuit() {
  if (asking_) {
    asking_ = false;
    if (h_.dismiss) h_.dismiss();
  }
  cancelThenQuit();
}

std::function<void()> QuitFlow::beforeQuit() {
  quitting_ = true;
  return [this] { quitting_ = false; };
}

void QuitFlow::cancelThenQuit() {
  std::lock_guard lock(mu_);
  if (started_) return;  // already on its way
  started_ = true;
  worker_ = std::jthread([this] {
    const Context ctx = root_.withTimeout(cancelWait_);
    h_.cancelAll(ctx);
    // Set before quit(), because the shell's should-quit check must pass even when cancelWait_ ran
    // out with a run still listed.
    quitting_ = true;
    h_.quit();
  });
}

void QuitFlow::join() {
  std::jthread w;
  {
    std::lock_guard lock(mu_);
    w = std::move(worker_);
  }
  if (w.joinable()) w.join();
}

}  // namespace qv::app
