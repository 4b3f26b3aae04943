// The unit port's bounds on their own: the token bucket of one address,
// the bounded table of them, and the log that speaks once per cause and
// address in ten seconds.
#include <gtest/gtest.h>

#include "services/server/login_rate.h"
#include "services/server/quiet_log.h"

namespace unit_port_guards {

using namespace std::chrono_literals;
using services::LoginRate;
using services::QuietLog;
using services::SteadyTime;
using services::TokenBucket;

const SteadyTime t0 = SteadyTime() + 1000h;

common::Address16 host(uint8_t last) { return common::mappedV4({10, 0, 0, last}); }

TEST(TokenBucket, LoginsAtEachLimitAndOnePast) {
  struct Case {
    const char* name;
    double rate, burst;
    std::vector<std::chrono::milliseconds> at;  // after t0
    std::vector<bool> taken;
  };
  const Case cases[] = {
      {"a full bucket of one, then one a second", 1, 1, {0ms, 0ms, 999ms, 1000ms, 1001ms}, {1, 0, 0, 1, 0}},
      {"a burst of three at once, the fourth refused", 1, 3, {0ms, 0ms, 0ms, 0ms}, {1, 1, 1, 0}},
      {"a fraction of a login a second: one every 5 s", 0.2, 1, {0ms, 4999ms, 5000ms, 9999ms, 10000ms},
       {1, 0, 1, 0, 1}},
      // 0.1 a second for ten seconds is a whole token, rounding aside.
      {"a tenth: the tenth second", 0.1, 1, {0ms, 9999ms, 10000ms}, {1, 0, 1}},
      {"an idle bucket fills up to its burst, no further", 10, 2, {0ms, 0ms, 60000ms, 60000ms, 60000ms},
       {1, 1, 1, 1, 0}},
      {"a refused login takes nothing", 1, 1, {0ms, 500ms, 500ms, 1000ms}, {1, 0, 0, 1}},
  };
  for (const Case& c : cases) {
    TokenBucket bucket(c.rate, c.burst, t0);
    for (size_t i = 0; i < c.at.size(); ++i) EXPECT_EQ(bucket.take(t0 + c.at[i]), c.taken[i]) << c.name << ", login " << i;
  }
}

TEST(LoginRate, EachAddressHasItsOwnBucketAndTheBurstDefaultsToTheRate) {
  struct Case {
    double rate, burst, effective;
  };
  for (const Case c : {Case{0.5, 0, 1}, Case{4, 0, 4}, Case{4, 2, 2}, Case{4, 0.5, 1}}) {
    LoginRate r(c.rate, c.burst);
    EXPECT_EQ(r.burst(), c.effective) << c.rate << "/" << c.burst;
  }
  LoginRate rate(1, 2);
  EXPECT_TRUE(rate.admit(host(1), t0));
  EXPECT_TRUE(rate.admit(host(1), t0));
  EXPECT_FALSE(rate.admit(host(1), t0));  // one past the burst
  EXPECT_TRUE(rate.admit(host(2), t0));   // another address is not held back
  EXPECT_TRUE(rate.admit(host(1), t0 + 1s));

  LoginRate unbounded(0, 0);
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(unbounded.admit(host(1), t0));
  EXPECT_EQ(unbounded.tracked(), 0u);
}

TEST(LoginRate, AScanOfManyAddressesKeepsTheTableBounded) {
  LoginRate rate(1, 1, 8);
  ASSERT_TRUE(rate.admit(host(200), t0));
  // A scan from 1,000 addresses within the same second.
  for (int i = 0; i < 1000; ++i) rate.admit(common::mappedV4({10, 1, uint8_t(i >> 8), uint8_t(i)}), t0 + 1ms);
  EXPECT_LE(rate.tracked(), 8u);
  // Buckets that have filled up again make room first, and lose nothing: at
  // the capacity, a table of full buckets takes a new address at once.
  LoginRate refill(1, 1, 4);
  for (uint8_t i = 0; i < 4; ++i) ASSERT_TRUE(refill.admit(host(i), t0));
  EXPECT_FALSE(refill.admit(host(0), t0 + 500ms));
  EXPECT_TRUE(refill.admit(host(9), t0 + 2s));  // room made by the full ones
  EXPECT_LE(refill.tracked(), 4u);
  EXPECT_TRUE(refill.admit(host(0), t0 + 2s));  // a full bucket it dropped: the same as a new one
  EXPECT_FALSE(refill.admit(host(0), t0 + 2s));
}

TEST(QuietLog, OneLinePerCauseAndAddressEveryTenSecondsWithTheCountHeldBack) {
  QuietLog quiet(10s, 4);
  EXPECT_TRUE(quiet.admit(0, host(1), t0).write);
  EXPECT_FALSE(quiet.admit(0, host(1), t0 + 1s).write);
  EXPECT_FALSE(quiet.admit(0, host(1), t0 + 9999ms).write);
  EXPECT_TRUE(quiet.admit(1, host(1), t0 + 1s).write);  // another cause
  EXPECT_TRUE(quiet.admit(0, host(2), t0 + 1s).write);  // another address
  const auto next = quiet.admit(0, host(1), t0 + 10s);
  EXPECT_TRUE(next.write);
  EXPECT_EQ(next.heldBack, 2u);
  EXPECT_EQ(quiet.admit(0, host(1), t0 + 20s).heldBack, 0u);

  // Full of addresses heard from within the interval: a new one is held
  // back rather than the table grown; once they are past it, it is heard.
  QuietLog small(10s, 2);
  EXPECT_TRUE(small.admit(0, host(1), t0).write);
  EXPECT_TRUE(small.admit(0, host(2), t0).write);
  EXPECT_FALSE(small.admit(0, host(3), t0 + 1s).write);
  EXPECT_TRUE(small.admit(0, host(3), t0 + 10s).write);
}

}  // namespace unit_port_guards
