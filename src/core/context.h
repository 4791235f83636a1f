// Cancellation token passed first to every operation that can block.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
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

}  // namespace qv
