#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "services/cluster/announcement_order.h"
#include "services/cluster/member_table.h"
#include "services/cluster/owner_table.h"

namespace {

using namespace std::chrono_literals;
using cluster::Owner;
using cluster::OwnerTable;

// Races between two registrations of one phone, as member "b" sees them:
// whatever order the announcements arrive in, the later registration owns
// the phone, and b retires its own only when it lost.
TEST(ClusterOwnerTable, TwoRegistrationsSettleTheSameWhateverTheOrder) {
  struct Case {
    const char* what;
    std::vector<Owner> announced;  // in arrival order
    Owner winner;
    std::optional<uint64_t> retireHere;  // of b's registration
  };
  const Case cases[] = {
      {"later epoch after", {{"a", 1}, {"c", 2}}, {"c", 2}, std::nullopt},
      {"later epoch first", {{"c", 2}, {"a", 1}}, {"c", 2}, std::nullopt},
      {"tie goes to the greater name", {{"a", 3}, {"c", 3}}, {"c", 3}, std::nullopt},
      {"tie in the other order", {{"c", 3}, {"a", 3}}, {"c", 3}, std::nullopt},
      {"b's own beaten", {{"b", 4}, {"a", 5}}, {"a", 5}, 4},
      {"b's own wins a tie against a", {{"b", 5}, {"a", 5}}, {"b", 5}, std::nullopt},
      {"b's own loses a tie against c", {{"b", 5}, {"c", 5}}, {"c", 5}, 5},
      {"the same announcement twice", {{"a", 2}, {"a", 2}}, {"a", 2}, std::nullopt},
  };
  for (const auto& c : cases) {
    OwnerTable t("b");
    std::optional<uint64_t> retired;
    for (const auto& o : c.announced) {
      auto out = t.announce("p", o);
      if (out.retireHere) retired = out.retireHere;
    }
    auto owner = t.ownerOf("p");
    ASSERT_TRUE(owner) << c.what;
    EXPECT_EQ(owner->instance, c.winner.instance) << c.what;
    EXPECT_EQ(owner->epoch, c.winner.epoch) << c.what;
    EXPECT_EQ(retired, c.retireHere) << c.what;
  }
}

TEST(ClusterOwnerTable, RegistrationHereIsPastEveryEpochSeen) {
  OwnerTable t("b");
  EXPECT_EQ(t.registerHere("p1").epoch, 1u);
  t.announce("p2", {"a", 7});
  EXPECT_EQ(t.registerHere("p3").epoch, 8u);
  t.observeEpoch(20);  // from a heartbeat
  auto mine = t.registerHere("p2");
  EXPECT_EQ(mine.epoch, 21u);
  // Taking a phone back from a registers it here, beating a's.
  EXPECT_EQ(t.ownerOf("p2")->instance, "b");
  // Re-registering here never asks to retire this member's own.
  EXPECT_FALSE(t.announce("p2", {"b", 21}).retireHere);
}

TEST(ClusterOwnerTable, DropRemovesOnlyTheSameRegistration) {
  OwnerTable t("b");
  t.announce("p", {"a", 3});
  t.announce("p", {"c", 4});
  EXPECT_FALSE(t.drop("p", {"a", 3}));  // a's stale drop after c took it
  EXPECT_FALSE(t.drop("p", {"c", 3}));
  EXPECT_FALSE(t.drop("q", {"c", 4}));
  EXPECT_EQ(t.ownerOf("p")->instance, "c");
  EXPECT_TRUE(t.drop("p", {"c", 4}));
  EXPECT_FALSE(t.ownerOf("p"));
  // A drop does not lower the counter.
  EXPECT_EQ(t.registerHere("r").epoch, 5u);
}

TEST(ClusterOwnerTable, MemberGoneTakesOnlyItsPhones) {
  OwnerTable t("b");
  t.announce("p1", {"a", 1});
  t.announce("p2", {"c", 2});
  t.announce("p3", {"a", 3});
  t.registerHere("p4");
  EXPECT_EQ(t.countOf("a"), 2u);
  EXPECT_EQ(t.removeInstance("a"), (std::vector<std::string>{"p1", "p3"}));
  EXPECT_FALSE(t.ownerOf("p1"));
  EXPECT_EQ(t.ownerOf("p2")->instance, "c");
  EXPECT_EQ(t.heldBy("b"), (std::vector<std::pair<std::string, uint64_t>>{{"p4", 4}}));
}

cluster::protocol::Heartbeat beat(const std::string& digest = "d1") { return {3, 1, digest, 9}; }

TEST(ClusterMemberTable, TimeoutRemovesOnlyTheSilent) {
  cluster::MemberTable t("self", "s0");
  const auto t0 = cluster::Clock::now();
  const auto wall = std::chrono::system_clock::now();
  EXPECT_TRUE(t.heartbeat("a", "a0", beat(), t0, wall).isNew);
  EXPECT_TRUE(t.heartbeat("c", "c0", beat(), t0, wall).isNew);
  EXPECT_FALSE(t.heartbeat("a", "a0", beat(), t0 + 900ms, wall).isNew);
  // At exactly the timeout since its last heartbeat a member is gone.
  EXPECT_TRUE(t.expire(t0 + 999ms, 1000ms).empty());
  EXPECT_EQ(t.expire(t0 + 1000ms, 1000ms), (std::vector<std::string>{"c"}));
  EXPECT_EQ(t.expire(t0 + 1900ms, 1000ms), (std::vector<std::string>{"a"}));
  EXPECT_TRUE(t.others().empty());
}

TEST(ClusterMemberTable, OwnNameFromAnotherStartIsADuplicateAndANewBootARestart) {
  cluster::MemberTable t("self", "s0");
  const auto now = cluster::Clock::now();
  const auto wall = std::chrono::system_clock::now();
  auto dup = t.heartbeat("self", "s1", beat(), now, wall);
  EXPECT_TRUE(dup.duplicateOfSelf);
  EXPECT_TRUE(dup.ignored);
  EXPECT_FALSE(t.heartbeat("self", "s0", beat(), now, wall).duplicateOfSelf);
  EXPECT_TRUE(t.others().empty());

  // First heard through an announcement: a member all the same.
  EXPECT_TRUE(t.heard("a", "a0", now).isNew);
  EXPECT_FALSE(t.heard("a", "a0", now).isNew);
  auto restart = t.heard("a", "a1", now);
  EXPECT_TRUE(restart.restarted);
  EXPECT_TRUE(restart.isNew);
  // What the earlier start still says, late, is ignored, its leave too.
  EXPECT_TRUE(t.heard("a", "a0", now).ignored);
  EXPECT_FALSE(t.leave("a", "a0"));
  EXPECT_EQ(t.bootOf("a"), "a1");
  EXPECT_TRUE(t.leave("a", "a1"));
  EXPECT_TRUE(t.others().empty());
  // A start that left stays over; a timed-out one comes back when heard.
  EXPECT_TRUE(t.heard("a", "a1", now).ignored);
  t.heard("c", "c0", now);
  EXPECT_EQ(t.expire(now + 2s, 1s), (std::vector<std::string>{"c"}));
  EXPECT_TRUE(t.heard("c", "c0", now + 2s).isNew);
}

// A member's drop handed over before the registration it ends (connectors
// deliver on several threads): the older announcement is ignored.
TEST(ClusterAnnouncementOrder, OlderAnnouncementAboutAPhoneIsIgnored) {
  cluster::AnnouncementOrder o;
  EXPECT_TRUE(o.latest("a", "p", 6));   // the drop
  EXPECT_FALSE(o.latest("a", "p", 5));  // its registration, late
  EXPECT_FALSE(o.latest("a", "p", 6));  // a copy
  EXPECT_TRUE(o.latest("a", "q", 5));   // another phone has its own order
  EXPECT_TRUE(o.latest("b", "p", 1));   // another member too
  EXPECT_TRUE(o.latest("a", "p", 7));
  o.forget("a");  // a restarted: its numbers begin again
  EXPECT_TRUE(o.latest("a", "p", 1));
  EXPECT_FALSE(o.latest("b", "p", 1));
}

TEST(ClusterMemberTable, DifferingDigestIsReportedOncePerChange) {
  cluster::MemberTable t("self", "s0");
  const auto now = cluster::Clock::now();
  const auto wall = std::chrono::system_clock::now();
  t.setOwnDocument(1, "d1");
  struct Step {
    const char* what;
    std::string theirs;
    std::string ours;  // empty: unchanged
    bool reported;
  };
  const Step steps[] = {
      {"same as ours", "d1", "", false},
      {"differs", "d2", "", true},
      {"still the same difference", "d2", "", false},
      {"another difference", "d3", "", true},
      {"agrees again", "d1", "", false},
      {"differs again", "d3", "", true},
      {"ours changes, still differs", "d3", "d4", true},
      {"now agrees", "d4", "", false},
  };
  for (const auto& s : steps) {
    if (!s.ours.empty()) t.setOwnDocument(2, s.ours);
    EXPECT_EQ(t.heartbeat("a", "a0", beat(s.theirs), now, wall).digestDiffers, s.reported) << s.what;
  }
  auto others = t.others();
  ASSERT_EQ(others.size(), 1u);
  EXPECT_EQ(others[0].documentDigest, "d4");
  EXPECT_EQ(others[0].units, 3u);
}

}  // namespace
