// Cancellation token passed first to every operation that can block.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "core/error.h"

namespace qv {

inline const ErrorId ErrCanceled{"context canceled"};
inline const ErrorId ErrDeadlineExceeded{"context deadline exceeded"};

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // The root context: never cancelled, no deadline.
  static Context background();

  // A child that is cancelled with this one, or on its own by cancel().
  Context withCancel() const;
  // A child that is also cancelled when the deadline passes (reason: deadline exceeded).
  Context withDeadline(Clock::time_point deadline) const;
  Context withTimeout(Clock::duration d) const { return withDeadline(Clock::now() + d); }

  // Cancels this context and its children. Only the first cancellation sets the reason.
  void cancel() const;

  bool done() const;
  // ErrCanceled or ErrDeadlineExceeded once done, else nothing.
  std::optional<Error> err() const;
  std::optional<Clock::time_point> deadline() const;

  // Runs `fn` once when the context is cancelled (at once when it already is), on the thread
  // that cancels. The callback stays registered while the returned object lives.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&&) noexcept = default;
    Registration& operator=(Registration&&) noexcept;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration();

   private:
    friend class Context;
    struct Slot;
    std::shared_ptr<Slot> slot_;
  };
  [[nodiscard]] Registration onCancel(std::function<void()> fn) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

// Waits for `d` or until `ctx` is done; returns the context's error in the latter case.
Result<void> sleepFor(const Context& ctx, Context::Clock::duration d);

// Waits on `cv` until `pred()` holds or `ctx` is done, whichever comes first; the context's error
// in the latter case (also when both hold). `lk` locks the mutex that guards what `pred` reads
// and that every change of it is made under, before `cv` is notified; it is locked again on
// return. This is the one way a thread of ours waits for another: no polling.
template <class Pred>
Result<void> waitUntil(const Context& ctx, std::unique_lock<std::mutex>& lk, std::condition_variable& cv,
                       Pred pred) {
  std::mutex* mu = lk.mutex();
  // The registration may run its callback at once, which takes the mutex: register unlocked.
  lk.unlock();
  auto reg = ctx.onCancel([mu, &cv] {
    { std::lock_guard wake(*mu); }  // the waiter is either before its check or inside wait()
    cv.notify_all();
  });
  lk.lock();
  Result<void> out = ok();
  for (;;) {
    if (auto e = ctx.err()) {
      out = fail(*e);
      break;
    }
    if (pred()) break;
    cv.wait(lk);
  }
  // Ending the registration waits for a callback in progress, which needs the mutex.
  lk.unlock();
  { auto done = std::move(reg); }
  lk.lock();
  return out;
}

}  // namespace qv
