// Call contexts: values, cancellation and deadlines.
#include <gtest/gtest.h>

#include <thread>

#include "common/context.h"

namespace {

using namespace std::chrono_literals;
using common::Context;
using common::ContextKey;

// A lookup finds the value set closest to the context asked: c2 sees 2 for a, while c1 still sees
// 1. Unique keys match by identity, so b finds nothing although its name equals a's.
TEST(ContextValues, NearestWinsAndKeysNeverCollide) {
  const ContextKey a = ContextKey::unique("name");
  const ContextKey b = ContextKey::unique("name");  // same debug name, different key
  const ContextKey plain = ContextKey::plain("name");
  Context root;
  Context c1 = root.withValue(a, 1);
  Context c2 = c1.withValue(plain, std::string("p")).withValue(a, 2);
  EXPECT_EQ(*c2.valueAs<int>(a), 2);
  EXPECT_EQ(*c1.valueAs<int>(a), 1);  // the parent is unchanged
  EXPECT_EQ(root.value(a), nullptr);
  EXPECT_EQ(c2.value(b), nullptr);
  EXPECT_EQ(*c2.valueAs<std::string>(ContextKey::plain("name")), "p");  // plain keys match by name
  EXPECT_EQ(c2.valueAs<std::string>(a), nullptr);                       // another type reads as absent
  EXPECT_EQ(c2.value(ContextKey::plain("other")), nullptr);
}

TEST(ContextCancel, FlowsToChildrenOnly) {
  auto [parent, cancelParent] = Context().withCancel();
  auto [child, cancelChild] = parent.withValue(ContextKey::plain("k"), 1).withCancel();
  auto [sibling, cancelSibling] = parent.withCancel();
  EXPECT_FALSE(child.done());
  EXPECT_FALSE(child.err());

  // Cancelling the child must leave both its parent and its sibling running.
  cancelChild();
  EXPECT_TRUE(child.done());
  EXPECT_FALSE(parent.done());
  EXPECT_FALSE(sibling.done());

  cancelParent();
  EXPECT_TRUE(sibling.done());
  ASSERT_TRUE(sibling.err());
  EXPECT_EQ(sibling.err()->text(), "context canceled");
  // Deriving from a cancelled context gives a cancelled context at once.
  auto [late, cancelLate] = parent.withCancel();
  EXPECT_TRUE(late.done());
  cancelLate();
  cancelParent();  // cancelling twice is harmless
  cancelSibling();
}

// The child asks for an hour but gets its parent's 20 ms deadline, and with it the parent's kind
// of error.
TEST(ContextDeadline, EarliestDeadlineAndItsError) {
  auto [ctx, cancel] = Context().withTimeout(20ms);
  auto [later, cancelLater] = ctx.withTimeout(1h);
  ASSERT_TRUE(later.deadline());
  EXPECT_EQ(*later.deadline(), *ctx.deadline());  // a child cannot extend the deadline
  EXPECT_FALSE(later.done());
  // The 5 s only bound the wait; it returns true as soon as the inherited deadline passes.
  EXPECT_TRUE(later.waitDone(5s));
  ASSERT_TRUE(later.err());
  EXPECT_EQ(later.err()->text(), "context deadline exceeded");
  EXPECT_FALSE(Context().deadline());
  cancel();
  cancelLater();
}

TEST(ContextWait, WakesOnCancelFromAnotherThread) {
  auto [ctx, cancel] = Context().withCancel();
  auto child = ctx.withValue(ContextKey::plain("k"), 1);
  // Nobody has cancelled yet, so the wait runs out its 10 ms and reports false.
  EXPECT_FALSE(child.waitDone(10ms));
  // The init capture gives the thread its own copy of the cancel function; before C++20 a
  // structured binding cannot be captured by its plain name.
  std::thread t([cancel = cancel] {
    std::this_thread::sleep_for(20ms);
    cancel();
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(child.waitDone(10s));
  // Cancellation comes after about 20 ms, so staying under 5 s shows that the wait was woken and
  // did not run to its 10 s limit.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  t.join();
}

}  // namespace
