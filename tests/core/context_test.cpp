/*
 * Exercises contexts from the outside: parent-to-child cancellation, callbacks, deadlines, and the
 * two blocking calls that must end when a context does. Contexts are derived from the background
 * one, and after a cancel or a passed deadline the tests read the reason from err() or from the
 * failed result. Some tests use a second thread, and the long sleeps are only upper limits that a
 * working context cuts short.
 */
#include "core/context.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

namespace qv {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelReachesChildrenAndCallbacksOnce) {
  Context root = Context::background().withCancel();
  Context child = root.withCancel();
  Context grandchild = child.withCancel();
  std::atomic<int> calls = 0;
  // The returned registration must stay in a variable: dropping it takes the callback off again,
  // as DroppedRegistrationNeverRuns shows.
  auto reg = grandchild.onCancel([&] { ++calls; });

  EXPECT_FALSE(grandchild.done());
  EXPECT_FALSE(grandchild.err().has_value());
  root.cancel();
  // The repeated cancel must change nothing, so the counter checked below stays at 1.
  root.cancel();
  EXPECT_TRUE(child.done());
  EXPECT_TRUE(grandchild.done());
  ASSERT_TRUE(grandchild.err().has_value());
  EXPECT_TRUE(is(*grandchild.err(), ErrCanceled));
  EXPECT_EQ(calls.load(), 1);

  // A callback registered after the fact runs at once.
  auto late = grandchild.onCancel([&] { ++calls; });
  EXPECT_EQ(calls.load(), 2);
}

TEST(Context, CancellingAChildLeavesTheParentAlone) {
  Context parent = Context::background().withCancel();
  Context child = parent.withCancel();
  child.cancel();
  EXPECT_TRUE(child.done());
  EXPECT_FALSE(parent.done());
}

TEST(Context, DroppedRegistrationNeverRuns) {
  Context ctx = Context::background().withCancel();
  bool called = false;
  { auto reg = ctx.onCancel([&] { called = true; }); }
  ctx.cancel();
  EXPECT_FALSE(called);
}

TEST(Context, DeadlineCancelsWithItsOwnReasonAndFiresCallbacks) {
  Context ctx = Context::background().withTimeout(50ms);
  std::atomic<bool> fired = false;
  auto reg = ctx.onCancel([&] { fired = true; });
  auto r = sleepFor(ctx, 10s);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(is(r.error(), ErrDeadlineExceeded));
  // Read straight after sleepFor returns, so the callback has to have run by then, not some time
  // later.
  EXPECT_TRUE(fired.load());

  // A child inherits the earlier deadline and its reason.
  Context child = Context::background().withTimeout(30ms).withTimeout(10s);
  // The 10s asked for by the inner call cannot extend the 30ms already set, so this returns after
  // about 30ms.
  EXPECT_FALSE(sleepFor(child, 10s).has_value());
  EXPECT_TRUE(is(*child.err(), ErrDeadlineExceeded));

  // A deadline already past is done at once.
  EXPECT_TRUE(Context::background().withTimeout(-1s).done());
}

TEST(Context, SleepForEndsEarlyOnCancelFromAnotherThread) {
  Context ctx = Context::background().withCancel();
  auto start = Context::Clock::now();
  std::jthread canceller([&] {
    std::this_thread::sleep_for(20ms);
    ctx.cancel();
  });
  auto r = sleepFor(ctx, 10s);
  EXPECT_FALSE(r.has_value());
  EXPECT_TRUE(is(r.error(), ErrCanceled));
  // The bound sits well above the 20ms cancel, to allow for a slow machine, yet below the full 10s
  // sleep.
  EXPECT_LT(Context::Clock::now() - start, 5s);
  EXPECT_TRUE(sleepFor(Context::background(), 1ms).has_value());
}

// waitUntil wakes on the condition from another thread, and on the context's end, whichever comes
// first, many times over without a lost wake-up; an already done context wins over a true condition.
TEST(Context, WaitUntilWakesOnTheConditionOrTheContext) {
  std::mutex mu;
  std::condition_variable cv;
  for (int i = 0; i < 200; ++i) {
    bool ready = false;
    Context ctx = Context::background().withCancel();
    // Declared after ready and ctx, which it uses by reference, so the jthread joins before they
    // are destroyed.
    std::jthread other([&, i] {
      if (i % 2 == 0) {
        std::lock_guard lk(mu);
        ready = true;
        cv.notify_all();
      } else {
        // Neither mu nor cv is touched here, so waitUntil itself must see to it that a cancel
        // wakes the waiter.
        ctx.cancel();
      }
    });
    std::unique_lock lk(mu);
    auto r = waitUntil(ctx, lk, cv, [&] { return ready; });
    EXPECT_TRUE(lk.owns_lock());
    if (i % 2 == 0) {
      EXPECT_TRUE(r.has_value()) << i;
    } else {
      ASSERT_FALSE(r.has_value()) << i;
      EXPECT_TRUE(is(r.error(), ErrCanceled));
    }
  }
  Context done = Context::background().withTimeout(-1s);
  std::unique_lock lk(mu);
  // The predicate is already true, so an error can only come from the context being checked first.
  auto r = waitUntil(done, lk, cv, [] { return true; });
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(is(r.error(), ErrDeadlineExceeded));
}

}  // namespace
}  // namespace qv
