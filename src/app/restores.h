// The restores in progress, counted so that an update restart never cuts one: while one runs the
// restart waits, and while a restart is under way no restore starts.
#pragma once

#include <mutex>
#include <optional>
#include <utility>

namespace qv::app {

class Restores {
 public:
  // Held for the length of one restore.
  class Pass {
   public:
    explicit Pass(Restores& r) : r_(&r) {}
    Pass(Pass&& o) noexcept : r_(std::exchange(o.r_, nullptr)) {}
    Pass& operator=(Pass&&) = delete;
    ~Pass() {
      if (r_) r_->leave();
    }

   private:
    Restores* r_;
  };

  // A pass for one restore; nothing while paused.
  std::optional<Pass> enter() {
    std::lock_guard lk(mu_);
    if (paused_) return std::nullopt;
    ++active_;
    return std::optional<Pass>(std::in_place, *this);
  }
  // Refuses new restores; false (and nothing paused) while one runs.
  bool pause() {
    std::lock_guard lk(mu_);
    if (active_ > 0) return false;
    paused_ = true;
    return true;
  }
  void resume() {
    std::lock_guard lk(mu_);
    paused_ = false;
  }

 private:
  void leave() {
    std::lock_guard lk(mu_);
    --active_;
  }
  std::mutex mu_;
  int active_ = 0;
  bool paused_ = false;
};

}  // namespace qv::app
