/*
 * Calls a function on a thread of its own, first after one interval, until stop() or the
 * destructor wakes and joins that thread.
 */
#include "core/ticker.h"

namespace qv {

Ticker::Ticker(std::chrono::milliseconds interval, std::function<void()> tick) {
  thread_ = std::thread([this, interval, tick = std::move(tick)] {
    std::unique_lock lk(mu_);
    auto next = std::chrono::steady_clock::now() + interval;
    while (!cv_.wait_until(lk, next, [this] { return stopped_; })) {
      // Unlocked during the call, so stop() can set its flag meanwhile; its join then waits the
      // call out.
      lk.unlock();
      tick();
      lk.lock();
      next += interval;
      // A slow call does not make up for the ticks it missed.
      if (const auto now = std::chrono::steady_clock::now(); next < now) next = now + interval;
    }
  });
}

Ticker::~Ticker() { stop(); }

bool Ticker::stop() {
  {
    std::lock_guard lk(mu_);
    if (stopped_) return false;
    stopped_ = true;
  }
  cv_.notify_all();
  thread_.join();
  return true;
}

}  // namespace qv
