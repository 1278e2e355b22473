#include "base/context.hpp"

#include <thread>

#include <gtest/gtest.h>

namespace zorv {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, CancelReachesDescendants) {
  auto [parent, cancel] = Context::background().withCancel();
  auto [child, childCancel] = parent.withTimeout(1h);
  auto [grandchild, gcCancel] = child.withCancel();
  EXPECT_TRUE(grandchild.err().has_value());
  cancel();
  EXPECT_TRUE(is(grandchild.err().error(), ErrCanceled()));
  EXPECT_TRUE(is(child.err().error(), ErrCanceled()));
  // A child made after the cancel is born cancelled.
  auto [late, lateCancel] = parent.withCancel();
  EXPECT_TRUE(late.done());
}

TEST(ContextTest, DeadlineAndSleep) {
  auto [ctx, cancel] = Context::background().withTimeout(20ms);
  auto start = std::chrono::steady_clock::now();
  Status s = ctx.sleepFor(10s);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(is(s.error(), ErrDeadlineExceeded()));
  // A child cannot outlive its parent's deadline.
  auto [child, childCancel] = ctx.withTimeout(1h);
  EXPECT_TRUE(is(child.err().error(), ErrDeadlineExceeded()));
}

TEST(ContextTest, SleepWakesOnAncestorCancel) {
  auto [parent, cancel] = Context::background().withCancel();
  auto [child, childCancel] = parent.withCancel();
  std::jthread t([c = cancel] {
    std::this_thread::sleep_for(20ms);
    c();
  });
  auto start = std::chrono::steady_clock::now();
  Status s = child.sleepFor(10s);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(is(s.error(), ErrCanceled()));
}

TEST(ContextTest, CleanupContextIgnoresCancelledOperation) {
  auto [op, cancel] = Context::background().withCancel();
  cancel();
  auto [cleanup, cleanupCancel] = cleanupContext(1s);
  EXPECT_TRUE(cleanup.err().has_value());
  EXPECT_TRUE(cleanup.deadline().has_value());
}

}  // namespace
}  // namespace zorv
