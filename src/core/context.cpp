/*
 * Carries cancellation, by call or by deadline, from a context to its children and to registered
 * callbacks. Contexts share a State; a child holds its parent strongly and registers a callback
 * there that points back weakly. Cancelling marks the State done, then runs its callbacks on the
 * cancelling thread, and these cancel the children in turn. One timer thread feeds deadlines into
 * the same path. No lock of a State, slot or timer is held while a callback runs.
 */
#include "core/context.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

namespace qv {

struct Context::Registration::Slot {
  std::weak_ptr<Context::State> owner;
  std::mutex mu;
  std::condition_variable cv;
  std::function<void()> fn;
  bool removed = false;
  bool running = false;  // ~Registration on another thread waits for a running callback
  std::thread::id runner;

  void run() {
    std::function<void()> f;
    {
      std::lock_guard lk(mu);
      if (removed || !fn) return;
      f = std::move(fn);
      fn = nullptr;
      running = true;
      runner = std::this_thread::get_id();
    }
    f();
    // Destroys the captures before running is cleared, so a destructor waiting on it returns with
    // nothing of the callback left.
    f = nullptr;
    {
      std::lock_guard lk(mu);
      running = false;
    }
    cv.notify_all();
  }
};

struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  const ErrorId* reason = nullptr;
  std::optional<Clock::time_point> deadline;
  std::vector<std::shared_ptr<Registration::Slot>> slots;
  std::shared_ptr<State> parent;  // a parent lives as long as its children: its deadline counts
  Registration parentLink;        // keeps the child registered with its parent

  void cancel(const ErrorId& why) {
    std::vector<std::shared_ptr<Registration::Slot>> run;
    {
      std::lock_guard lk(mu);
      if (done) return;
      done = true;
      reason = &why;
      run.swap(slots);
    }
    cv.notify_all();
    // Outside mu, since callbacks may call err(), and ~Registration takes mu to erase its slot.
    for (auto& slot : run) slot->run();
  }
};

namespace {

// One thread fires every deadline; it starts with the first deadline and is joined at exit.
class DeadlineTimer {
 public:
  static DeadlineTimer& get() {
    static DeadlineTimer t;
    return t;
  }

  void add(Context::Clock::time_point at, std::weak_ptr<Context::State> s) {
    {
      std::lock_guard lk(mu_);
      if (!thread_.joinable()) thread_ = std::jthread([this](std::stop_token st) { loop(st); });
      queue_.push({at, std::move(s)});
    }
    cv_.notify_all();
  }

  ~DeadlineTimer() {
    if (thread_.joinable()) {
      thread_.request_stop();
      cv_.notify_all();
      thread_.join();
    }
  }

 private:
  struct Entry {
    Context::Clock::time_point at;
    std::weak_ptr<Context::State> s;
    bool operator>(const Entry& o) const { return at > o.at; }
  };

  void loop(std::stop_token st) {
    std::unique_lock lk(mu_);
    while (!st.stop_requested()) {
      if (queue_.empty()) {
        cv_.wait(lk, st, [&] { return !queue_.empty(); });
        continue;
      }
      auto at = queue_.top().at;
      if (Context::Clock::now() < at) {
        // A nearer deadline ends the wait early: with 10 s pending, adding 4 s restarts the loop
        // on 4 s. The queue can't be empty here, as only this loop pops.
        cv_.wait_until(lk, st, at, [&] { return queue_.top().at < at; });
        continue;
      }
      // A context dropped before its deadline leaves its entry queued until then; the lock gives
      // null and the entry is skipped.
      auto s = queue_.top().s.lock();
      queue_.pop();
      if (s) {
        // A callback that sets a new deadline calls add(), which needs mu_.
        lk.unlock();
        s->cancel(ErrDeadlineExceeded);
        lk.lock();
      }
    }
  }

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::priority_queue<Entry, std::vector<Entry>, std::greater<>> queue_;
  std::jthread thread_;
};

}  // namespace

Context::Registration& Context::Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    // Takes over the slot held so far and unregisters it at the end of this block, waiting if its
    // callback is running.
    Registration old(std::move(*this));
    slot_ = std::move(o.slot_);
  }
  return *this;
}

Context::Registration::~Registration() {
  if (!slot_) return;
  // Outlives both locks below, so the captures are destroyed with neither held.
  std::function<void()> dropped;
  {
    std::unique_lock lk(slot_->mu);
    slot_->removed = true;
    dropped = std::move(slot_->fn);
    // A callback running on this very thread is what destroys us; don't wait for it.
    if (slot_->runner != std::this_thread::get_id()) {
      slot_->cv.wait(lk, [&] { return !slot_->running; });
    }
  }
  if (auto owner = slot_->owner.lock()) {
    std::lock_guard lk(owner->mu);
    std::erase(owner->slots, slot_);
  }
}

Context Context::background() { return Context(std::make_shared<State>()); }

Context Context::withCancel() const {
  auto child = std::make_shared<State>();
  child->parent = s_;
  {
    std::lock_guard lk(s_->mu);
    child->deadline = s_->deadline;
  }
  std::weak_ptr<State> weak = child;
  // On a parent already done this runs at once, and the child starts out cancelled with the
  // parent's reason.
  child->parentLink = onCancel([weak, parent = std::weak_ptr<State>(s_)] {
    auto c = weak.lock();
    auto p = parent.lock();
    if (c) c->cancel(p && p->reason ? *p->reason : ErrCanceled);
  });
  return Context(std::move(child));
}

// Under a parent ending in 5 s, asking for 10 s keeps 5 s and queues no timer; asking for 3 s
// queues one.
Context Context::withDeadline(Clock::time_point at) const {
  Context c = withCancel();
  {
    std::lock_guard lk(c.s_->mu);
    if (c.s_->deadline && *c.s_->deadline <= at) return c;  // the parent's comes first
    c.s_->deadline = at;
  }
  if (Clock::now() >= at) {
    c.s_->cancel(ErrDeadlineExceeded);
  } else {
    DeadlineTimer::get().add(at, c.s_);
  }
  return c;
}

void Context::cancel() const { s_->cancel(ErrCanceled); }

bool Context::done() const {
  std::lock_guard lk(s_->mu);
  return s_->done;
}

std::optional<Error> Context::err() const {
  std::lock_guard lk(s_->mu);
  if (!s_->done) return std::nullopt;
  return Error(*s_->reason);
}

std::optional<Context::Clock::time_point> Context::deadline() const {
  std::lock_guard lk(s_->mu);
  return s_->deadline;
}

Context::Registration Context::onCancel(std::function<void()> fn) const {
  Registration r;
  auto slot = std::make_shared<Registration::Slot>();
  slot->owner = s_;
  slot->fn = std::move(fn);
  {
    // Testing done and adding the slot under one lock means a concurrent cancel either takes the
    // slot or is seen here. In the second case fn runs on this thread before the return, and the
    // Registration comes back empty.
    std::lock_guard lk(s_->mu);
    if (!s_->done) {
      s_->slots.push_back(slot);
      r.slot_ = std::move(slot);
      return r;
    }
  }
  slot->run();
  return r;
}

Result<void> sleepFor(const Context& ctx, Context::Clock::duration d) {
  std::mutex mu;
  std::condition_variable cv;
  bool woken = false;
  // Declared after the locals it captures, so it is destroyed first and waits out a running
  // callback. It must also precede locking mu, because on a finished context the callback runs
  // right here.
  auto reg = ctx.onCancel([&] {
    std::lock_guard lk(mu);
    woken = true;
    cv.notify_all();
  });
  std::unique_lock lk(mu);
  cv.wait_for(lk, d, [&] { return woken; });
  lk.unlock();
  if (auto e = ctx.err()) return fail(*e);
  return ok();
}

}  // namespace qv
