/*
 * Exercises Context only through its public interface: cancellation spreading to descendants,
 * deadlines on the steady clock, the first-cause rule of withCancelCause, values kept or hidden by
 * each way of deriving a child, detached and cleanup contexts, and the onDone and onCancel
 * registrations with their timing and teardown rules. Throughout, err() or cause() with a value
 * means the context is still live, and error() holds how it ended. Waits are bounded far above the
 * expected times, such as 5s against deadlines of tens of milliseconds, so a wake-up that never
 * comes fails the test instead of passing by luck.
 */
#include "base/context.hpp"

#include <atomic>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

namespace zorv {
namespace {

using namespace std::chrono_literals;

// The parent's cancel must pass through a child that has its own, much later deadline to reach the
// grandchild.
TEST(ContextTest, CancelReachesDescendants) {
  auto [parent, cancel] = Context::background().withCancel();
  auto [child, childCancel] = parent.withTimeout(1h);
  auto [grandchild, gcCancel] = child.withCancel();
  EXPECT_TRUE(grandchild.err().has_value());
  cancel();
  EXPECT_TRUE(is(grandchild.err().error(), ErrCanceled()));
  // The child reports ErrCanceled, not ErrDeadlineExceeded, because its 1h deadline is far off and
  // the parent's cancel ended it first.
  EXPECT_TRUE(is(child.err().error(), ErrCanceled()));
  // A child made after the cancel is born cancelled.
  auto [late, lateCancel] = parent.withCancel();
  EXPECT_TRUE(late.done());
}

TEST(ContextTest, DeadlineAndSleep) {
  auto [ctx, cancel] = Context::background().withTimeout(20ms);
  auto start = std::chrono::steady_clock::now();
  // The 20ms deadline must cut the 10s sleep short; the 5s bound only leaves slack for a slow
  // machine.
  Status s = ctx.sleepFor(10s);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(is(s.error(), ErrDeadlineExceeded()));
  // A child cannot outlive its parent's deadline.
  auto [child, childCancel] = ctx.withTimeout(1h);
  // The parent has already passed its deadline, so the child's end is the earlier of the two and
  // it is born with ErrDeadlineExceeded.
  EXPECT_TRUE(is(child.err().error(), ErrDeadlineExceeded()));
}

TEST(ContextTest, SleepWakesOnAncestorCancel) {
  auto [parent, cancel] = Context::background().withCancel();
  auto [child, childCancel] = parent.withCancel();
  // The canceller is copied into the thread, which cancels the parent 20ms later; the jthread is
  // declared last, so it is joined before the contexts it touches are destroyed.
  std::jthread t([c = cancel] {
    std::this_thread::sleep_for(20ms);
    c();
  });
  auto start = std::chrono::steady_clock::now();
  Status s = child.sleepFor(10s);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // The child was never cancelled directly; its error is the ancestor's ErrCanceled, which also
  // woke the sleep.
  EXPECT_TRUE(is(s.error(), ErrCanceled()));
}

// cleanupContext is not derived from op, so op's cancel leaves it live, and it carries its own 1s
// deadline.
TEST(ContextTest, CleanupContextIgnoresCancelledOperation) {
  auto [op, cancel] = Context::background().withCancel();
  cancel();
  auto [cleanup, cleanupCancel] = cleanupContext(1s);
  EXPECT_TRUE(cleanup.err().has_value());
  EXPECT_TRUE(cleanup.deadline().has_value());
}

// Each key type names its value type through Value and gets its own address from valueKey, so
// OperatorKey and AttemptKey never see each other's values.
struct OperatorKey {
  using Value = std::string;
};
struct AttemptKey {
  using Value = int;
};

TEST(ContextTest, TheFirstCauseCountsAndAParentsEndGivesItsError) {
  auto [ctx, cancel] = Context::background().withCancelCause();
  // Before any cancel, cause() is success just as err() is.
  EXPECT_TRUE(ctx.cause().has_value());
  const Error first = Error::sentinel("first fault");
  cancel(first);
  // The second cause arrives after the first and is ignored.
  cancel(Error::msg("second fault"));
  EXPECT_TRUE(is(ctx.err().error(), ErrCanceled()));
  // Both checks ask that the stored cause is the first error, by identity and by its text.
  EXPECT_TRUE(is(ctx.cause().error(), first));
  EXPECT_EQ(ctx.cause().error().text(), "first fault");

  auto [parent, cancelParent] = Context::background().withCancel();
  auto [child, cancelChild] = parent.withCancelCause();
  auto [grandchild, unused] = child.withCancel();
  cancelParent();
  // The parent's cancel has already ended the child, so "too late" is dropped and the cause is the
  // parent's ErrCanceled.
  cancelChild(Error::msg("too late"));
  EXPECT_TRUE(is(child.cause().error(), ErrCanceled()));
  EXPECT_TRUE(is(grandchild.err().error(), ErrCanceled()));

  // The 1ms deadline passes during the 5ms sleep; late was ended by that deadline, not by its
  // canceller, so its cause is ErrDeadlineExceeded.
  auto [timed, stop] = Context::background().withTimeout(1ms);
  auto [late, lateCancel] = timed.withCancelCause();
  std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(is(late.cause().error(), ErrDeadlineExceeded()));
}

// Four threads race to set the cause; each of the 20 rounds must keep exactly one whole winner,
// one of the four "fault N" messages.
TEST(ContextTest, ConcurrentCausesLeaveExactlyOne) {
  for (int round = 0; round < 20; ++round) {
    auto [ctx, cancel] = Context::background().withCancelCause();
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
      threads.emplace_back([&, i] { cancel(Error::msg("fault " + std::to_string(i))); });
    for (auto& t : threads) t.join();
    ASSERT_FALSE(ctx.cause().has_value());
    EXPECT_TRUE(ctx.cause().error().text().starts_with("fault "));
  }
}

// Each case derives a context from a parent carrying "alice" under OperatorKey and states which
// OperatorKey and AttemptKey values the result must show; nullopt means the key must be absent.
TEST(ContextTest, ValuesKeptByEveryDerivation) {
  auto [root, rootCancel] = Context::background().withTimeout(1h);
  Context parent = root.withValue<OperatorKey>("alice");
  struct Case {
    const char* name;
    std::function<Context(const Context&, std::vector<CancelFunc>&)> derive;
    std::optional<std::string> want;
    std::optional<int> attempt = std::nullopt;
  };
  // keep returns the child and holds its canceller in the case's vector until that case ends.
  auto keep = [](std::pair<Context, CancelFunc> p, std::vector<CancelFunc>& cancels) {
    cancels.push_back(p.second);
    return p.first;
  };
  std::vector<Case> cases = {
      {"cancel", [&](const Context& c, auto& cs) { return keep(c.withCancel(), cs); }, "alice"},
      {"timeout", [&](const Context& c, auto& cs) { return keep(c.withTimeout(1min), cs); }, "alice"},
      {"deadline",
       [&](const Context& c, auto& cs) {
         // The same minute-ahead end expressed as an absolute steady_clock time point.
         return keep(c.withDeadline(std::chrono::steady_clock::now() + 1min), cs);
       },
       "alice"},
      {"withoutCancel", [](const Context& c, auto&) { return c.withoutCancel(); }, "alice"},
      {"compensation",
       [&](const Context& c, auto& cs) { return keep(c.withoutCancel().withTimeout(60s), cs); }, "alice"},
      {"other key", [](const Context& c, auto&) { return c.withValue<AttemptKey>(2); }, "alice", 2},
      {"shadowed", [](const Context& c, auto&) { return c.withValue<OperatorKey>("bob"); }, "bob"},
      {"shadowed below a cancel",
       [&](const Context& c, auto& cs) { return keep(c.withValue<OperatorKey>("bob").withCancel(), cs); },
       "bob"},
      {"never set", [](const Context&, auto&) { return Context::background(); }, std::nullopt},
      {"cleanup context", [&](const Context&, auto& cs) { return keep(cleanupContext(1s), cs); },
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh vector for each case, so its cancellers are released when the case ends.
    std::vector<CancelFunc> cancels;
    Context got = c.derive(parent, cancels);
    // "never set" and "cleanup context" start from contexts that share nothing with the parent, so
    // both keys must read as nullopt.
    EXPECT_EQ(got.value<OperatorKey>(), c.want);
    EXPECT_EQ(got.value<AttemptKey>(), c.attempt);
  }
  // A child's value leaves the parent's alone.
  EXPECT_EQ(parent.withValue<OperatorKey>("bob").value<OperatorKey>(), "bob");
  // withValue builds a new context; the parent still sees "alice".
  EXPECT_EQ(parent.value<OperatorKey>(), "alice");
  EXPECT_EQ(parent.withValue<AttemptKey>(3).value<AttemptKey>(), 3);
}

// A value-only child ends with its parent: it has the same deadline, and the parent's cancel
// reaches it.
TEST(ContextTest, ValueContextEndsWithItsParent) {
  auto [parent, cancel] = Context::background().withTimeout(1h);
  Context child = parent.withValue<AttemptKey>(1);
  EXPECT_EQ(child.deadline(), parent.deadline());
  cancel();
  EXPECT_TRUE(is(child.err().error(), ErrCanceled()));
}

TEST(ContextTest, DetachedContextOutlivesCancelledParent) {
  // Optionals because Context has no public default constructor, yet these must be filled inside
  // the block and outlive its contexts.
  std::optional<Context> detached;
  std::optional<Context> compensation;
  CancelFunc compensationCancel;
  {
    // The value set below the timeout rides through it and through every later derivation.
    auto [parent, cancel] = Context::background().withValue<OperatorKey>("alice").withTimeout(1h);
    auto [child, childCancel] = parent.withCancel();
    detached = child.withoutCancel();
    std::tie(compensation, compensationCancel) = child.withoutCancel().withTimeout(60s);
    cancel();
    ASSERT_TRUE(child.done());
  }
  // The detached context is still live although the child it came from has ended.
  EXPECT_TRUE(detached->err().has_value());
  // withoutCancel drops the parent's 1h deadline entirely.
  EXPECT_EQ(detached->deadline(), std::nullopt);
  EXPECT_EQ(detached->value<OperatorKey>(), "alice");
  EXPECT_TRUE(compensation->err().has_value());
  ASSERT_TRUE(compensation->deadline().has_value());
  // Only the compensation's own 60s limit applies, counted from its creation, so more than 50s
  // remain.
  EXPECT_GT(*compensation->deadline(), std::chrono::steady_clock::now() + 50s);
  EXPECT_EQ(compensation->value<OperatorKey>(), "alice");
  // Its own cancellation still works.
  compensationCancel();
  EXPECT_TRUE(is(compensation->err().error(), ErrCanceled()));
  // Cancelling the compensation does not reach its sibling, the detached context.
  EXPECT_TRUE(detached->err().has_value());
}

TEST(ContextTest, OnDoneRunsOnceWhenTheContextEnds) {
  auto [parent, cancel] = Context::background().withCancel();
  auto [child, childCancel] = parent.withCancel();
  std::atomic<int> parentCalls = 0;
  std::atomic<int> childCalls = 0;
  DoneRegistration p = parent.onDone([&] { ++parentCalls; });
  // Registered on a value child of child, which ends when child does.
  DoneRegistration c = child.withValue<AttemptKey>(1).onDone([&] { ++childCalls; });
  EXPECT_EQ(parentCalls + childCalls, 0);
  cancel();
  // A second cancel and cancelling an already-ended child must not rerun either callback.
  cancel();
  childCancel();
  EXPECT_EQ(parentCalls, 1);
  EXPECT_EQ(childCalls, 1);
  // Registered after the end: runs at once.
  int late = 0;
  // The child has already ended, so the callback runs in this thread before onDone returns; a
  // plain int is enough.
  DoneRegistration l = child.onDone([&] { ++late; });
  EXPECT_EQ(late, 1);
}

TEST(ContextTest, OnDoneRunsAtTheDeadline) {
  auto [ctx, cancel] = Context::background().withTimeout(30ms);
  std::promise<std::chrono::steady_clock::time_point> ran;
  // This callback runs in the timer thread; the promise hands its time back.
  DoneRegistration r = ctx.onDone([&] { ran.set_value(std::chrono::steady_clock::now()); });
  auto fired = ran.get_future();
  ASSERT_EQ(fired.wait_for(5s), std::future_status::ready);
  // The timer must never fire before the deadline it was armed for.
  EXPECT_GE(fired.get(), *ctx.deadline());
  EXPECT_TRUE(is(ctx.err().error(), ErrDeadlineExceeded()));

  // A deadline 1s in the past gives a context born ended, so onDone runs the callback at once in
  // this thread.
  auto [passed, passedCancel] = Context::background().withDeadline(std::chrono::steady_clock::now() - 1s);
  bool atOnce = false;
  DoneRegistration p = passed.onDone([&] { atOnce = true; });
  EXPECT_TRUE(atOnce);
}

// A cancel-only registration runs on cancellation from above, and at its
// deadline only when something else ends the context then; past the
// deadline it runs at once, as onDone's does.
TEST(ContextTest, OnCancelIgnoresADeadlineLeftToItsCaller) {
  auto [parent, cancel] = Context::background().withCancel();
  auto [ctx, ctxCancel] = parent.withTimeout(20ms);
  std::atomic<int> calls = 0;
  DoneRegistration r = ctx.onCancel([&] { ++calls; });
  std::this_thread::sleep_for(80ms);
  // err() already reports the 20ms deadline, yet with no timed registration nothing has run the
  // cancel-only callback.
  EXPECT_TRUE(is(ctx.err().error(), ErrDeadlineExceeded()));
  EXPECT_EQ(calls, 0);
  // Registering a timed callback on the expired context ends it for real, and that end also runs
  // the earlier onCancel registration.
  DoneRegistration timed = ctx.onDone([] {});
  EXPECT_EQ(calls, 1) << "the context's end by its deadline reaches every registration";

  // A sibling under the same parent with a far deadline: here the parent's cancel must reach
  // onCancel at once.
  auto [other, otherCancel] = parent.withTimeout(1h);
  std::atomic<int> otherCalls = 0;
  DoneRegistration o = other.onCancel([&] { ++otherCalls; });
  cancel();
  EXPECT_EQ(otherCalls, 1);
  // The context is already cancelled, so this registration runs immediately, bringing the count to
  // 2.
  DoneRegistration late = other.onCancel([&] { ++otherCalls; });
  EXPECT_EQ(otherCalls, 2);
}

// Deadlines fire in their own order whatever the order they were registered
// in, and dropping the earliest leaves the next one to fire on time.
TEST(ContextTest, DeadlinesFireInOrderAfterEarlierOnesAreDropped) {
  using Clock = std::chrono::steady_clock;
  // The 1h registration comes first and the 30ms one before the 60ms one; dropping the 30ms one
  // must leave the 60ms one as the next to fire.
  auto [late, lateCancel] = Context::background().withTimeout(1h);
  DoneRegistration lateReg = late.onDone([] {});
  auto [soon, soonCancel] = Context::background().withTimeout(60ms);
  auto [dropped, droppedCancel] = Context::background().withTimeout(30ms);
  DoneRegistration droppedReg = dropped.onDone([] {});
  std::promise<Clock::time_point> ran;
  DoneRegistration soonReg = soon.onDone([&] { ran.set_value(Clock::now()); });
  // Dropped well before its 30ms deadline.
  droppedReg.reset();
  auto fired = ran.get_future();
  ASSERT_EQ(fired.wait_for(5s), std::future_status::ready);
  EXPECT_GE(fired.get(), *soon.deadline());
  // Only soon fired; the 1h context is untouched.
  EXPECT_FALSE(late.done());
}

TEST(ContextTest, DroppedRegistrationNeverRuns) {
  for (bool byDeadline : {false, true}) {
    SCOPED_TRACE(byDeadline ? "deadline" : "cancel");
    auto [ctx, cancel] = Context::background().withTimeout(byDeadline ? 100ms : 1h);
    std::atomic<bool> ran = false;
    {
      DoneRegistration r = ctx.onDone([&] { ran = true; });
      // After the move r holds nothing, and moved's destructor at the end of the block unregisters
      // the callback.
      DoneRegistration moved = std::move(r);
    }
    DoneRegistration other = ctx.onDone([&] { ran = true; });
    other.reset();
    if (!byDeadline) cancel();
    (void)ctx.sleepFor(5s);
    // Time for the timer thread to have ended the context.
    std::this_thread::sleep_for(20ms);
    // Neither dropped callback ran, whether the context ended by cancel or by its 100ms deadline.
    EXPECT_FALSE(ran);
  }
}

TEST(ContextTest, DroppingRegistrationWaitsForRunningCallback) {
  auto [ctx, cancel] = Context::background().withCancel();
  std::promise<void> started;
  std::atomic<bool> finished = false;
  auto reg = std::make_unique<DoneRegistration>(ctx.onDone([&] {
    started.set_value();
    std::this_thread::sleep_for(50ms);
    finished = true;
  }));
  // The cancel runs in another thread, so the callback runs there while this thread drops the
  // registration.
  std::jthread canceller([c = cancel] { c(); });
  ASSERT_EQ(started.get_future().wait_for(5s), std::future_status::ready);
  // Destroying the registration must block until the 50ms callback returns, so finished is already
  // true afterwards.
  reg.reset();
  EXPECT_TRUE(finished);
}

}  // namespace
}  // namespace zorv
