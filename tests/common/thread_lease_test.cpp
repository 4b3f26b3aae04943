#include "common/thread_lease.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace {

// A buffer keeps its room from one lease to the next on a thread; a lease
// taken while another is out gets a buffer of its own; another thread has
// its own.
TEST(ThreadLease, ReusesABufferPerThreadAndNeverSharesOne) {
  const std::string* first = nullptr;
  {
    common::ThreadLease<std::string> a;
    a->assign(1000, 'x');
    first = &*a;
  }
  {
    common::ThreadLease<std::string> again;
    EXPECT_EQ(&*again, first) << "the thread's buffer comes back";
    EXPECT_GE(again->capacity(), 1000u) << "with its room";
    common::ThreadLease<std::string> nested;
    EXPECT_NE(&*nested, &*again) << "a nested lease has a buffer of its own";
  }
  const std::string* other = nullptr;
  std::thread([&] {
    common::ThreadLease<std::string> there;
    other = &*there;
  }).join();
  EXPECT_NE(other, first);
}

}  // namespace
