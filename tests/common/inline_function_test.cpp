#include "common/inline_function.h"

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>

namespace {

// Counts the callables alive, so that a move that copies, a destroy that is
// missed or one that runs twice shows.
struct Tally {
  int alive = 0;
  int calls = 0;
};

template <size_t Extra>
struct Counted {
  Tally* tally;
  std::array<char, Extra> room{};
  explicit Counted(Tally* t) : tally(t) { ++tally->alive; }
  Counted(Counted&& o) noexcept : tally(o.tally), room(o.room) { ++tally->alive; }
  Counted(const Counted& o) : tally(o.tally), room(o.room) { ++tally->alive; }
  ~Counted() { --tally->alive; }
  int operator()(int x) {
    ++tally->calls;
    return x + 1;
  }
};

using Small = common::InlineFunction<int(int), 32>;
static_assert(Small::keepsInside<Counted<8>>, "a small callable is kept inside");
static_assert(!Small::keepsInside<Counted<64>>, "one larger than the room goes on the heap");

// A callable inside and one on the heap: moved, moved again over a
// function that holds one, reset, and destroyed, each exactly once.
template <size_t Extra>
void lifetimeRoundTrip() {
  Tally t;
  {
    Small a = Counted<Extra>(&t);
    EXPECT_EQ(t.alive, 1);
    EXPECT_EQ(a(1), 2);
    Small b = std::move(a);
    EXPECT_FALSE(a);
    EXPECT_TRUE(b);
    EXPECT_EQ(t.alive, 1);
    EXPECT_EQ(b(2), 3);
    Small c = Counted<Extra>(&t);
    EXPECT_EQ(t.alive, 2);
    c = std::move(b);  // the callable c held is destroyed, b's moves in
    EXPECT_EQ(t.alive, 1);
    EXPECT_EQ(c(3), 4);
    c = nullptr;
    EXPECT_EQ(t.alive, 0);
    c = Counted<Extra>(&t);
    EXPECT_EQ(t.alive, 1);
  }
  EXPECT_EQ(t.alive, 0);
  EXPECT_EQ(t.calls, 3);
}

TEST(InlineFunction, KeepsEveryCallableAliveExactlyOnceInsideAndOnTheHeap) {
  lifetimeRoundTrip<8>();   // inside
  lifetimeRoundTrip<64>();  // on the heap
}

TEST(InlineFunction, TakesMoveOnlyCallablesAndPassesArgumentsOn) {
  auto owned = std::make_unique<std::string>("kept");
  common::InlineFunction<std::string(std::string), 24> f = [p = std::move(owned)](std::string s) {
    return *p + "/" + s;
  };
  auto g = std::move(f);
  EXPECT_EQ(g("x"), "kept/x");
  // A wrapper around one of its own kind, as the publishing layers make.
  common::InlineFunction<std::string(std::string), 64> outer = [inner = std::move(g)](std::string s) {
    return inner(s + "!");
  };
  EXPECT_EQ(outer("y"), "kept/y!");
}

}  // namespace
