#pragma once
// The other members as their heartbeats show them. Pure: no threads, the
// time is the caller's. The caller serialises access.
//
// A member is its instance name; its boot id tells one start from the next.
// A message from a new boot of a known name is that member restarted: its
// earlier start's phones are gone with it, and what that start still says
// is ignored. Heartbeats are only sent once a
// member has joined, and a start that hears its own name from another boot
// while joining fails, so a live duplicate never gets this far.

#include <chrono>
#include <deque>
#include <map>
#include <set>
#include <optional>
#include <string>
#include <vector>

#include "services/cluster/cluster.h"
#include "services/cluster/protocol.h"

namespace cluster {

class MemberTable {
 public:
  MemberTable(std::string selfInstance, std::string selfBoot)
      : selfInstance_(std::move(selfInstance)), selfBoot_(std::move(selfBoot)) {}

  struct Heard {
    bool ignored = false;          // from a start that is over: act on nothing it says
    bool isNew = false;            // a name not known before, or a new boot of it
    bool restarted = false;        // a new boot of a known name: drop the old one's phones
    bool duplicateOfSelf = false;  // this member's name from another start
    bool digestDiffers = false;    // first heartbeat with a digest other than ours (per change)
  };
  // Any message from a member but a hello (which a joining start sends
  // before it is a member): notes it alive.
  Heard heard(const std::string& instance, const std::string& boot, Clock::time_point now);
  // A heartbeat: heard(), and what it tells of the member.
  Heard heartbeat(const std::string& instance, const std::string& boot, const protocol::Heartbeat& hb,
                  Clock::time_point now, std::chrono::system_clock::time_point wallNow);

  // Removes a member that said it leaves; false when that start is not the
  // one known.
  bool leave(const std::string& instance, const std::string& boot);

  // Removes the members not heard for `timeout`; returns their names. One
  // heard again later is new again.
  std::vector<std::string> expire(Clock::time_point now, std::chrono::milliseconds timeout);

  void setOwnDocument(uint64_t generation, const std::string& digest);
  std::optional<std::string> bootOf(const std::string& instance) const;
  // Every other member, for the members list (self is added by the caller).
  std::vector<Member> others() const;

 private:
  struct State {
    std::string boot;
    Clock::time_point lastSeen;
    std::chrono::system_clock::time_point lastHeartbeat;
    protocol::Heartbeat heartbeat;
    std::string reportedDigest;  // the differing digest last logged
  };
  std::string selfInstance_, selfBoot_;
  uint64_t ownGeneration_ = 0;
  std::string ownDigest_;
  std::map<std::string, State> members_;
  // Starts that left or were followed by a restart; their late messages
  // are ignored. One that only timed out comes back when heard again.
  // Bounded: the oldest go first.
  void over(const std::string& instance, const std::string& boot);
  std::set<std::string> over_;
  std::deque<std::string> overOrder_;
};

}  // namespace cluster
