/*
 * Tracks which start of each other member is current, when it was last heard and what it last
 * reported. Messages pass through heard(), which turns away this member's own name and starts that
 * are over, and otherwise creates or refreshes the entry; heartbeat() builds on that entry.
 */
#include "services/cluster/member_table.h"

namespace cluster {

namespace {
constexpr size_t kOverKept = 1024;
// The newline keeps the two parts apart: without it "a" + "bc" and "ab" + "c" would give one key.
std::string startKey(const std::string& instance, const std::string& boot) { return instance + '\n' + boot; }
}  // namespace

void MemberTable::over(const std::string& instance, const std::string& boot) {
  // The set answers lookups and the deque holds the order of eviction, so both change together. A
  // repeat stops here, or its key would stand in the deque twice. The 1025th start pushes out the
  // first.
  if (!over_.insert(startKey(instance, boot)).second) return;
  overOrder_.push_back(startKey(instance, boot));
  if (overOrder_.size() > kOverKept) {
    over_.erase(overOrder_.front());
    overOrder_.pop_front();
  }
}

MemberTable::Heard MemberTable::heard(const std::string& instance, const std::string& boot, Clock::time_point now) {
  Heard heard;
  if (instance == selfInstance_) {
    heard.duplicateOfSelf = boot != selfBoot_;
    heard.ignored = true;
    return heard;
  }
  if (over_.contains(startKey(instance, boot))) {
    heard.ignored = true;
    return heard;
  }
  auto [it, added] = members_.try_emplace(instance);
  State& s = it->second;
  if (added) {
    heard.isNew = true;
  } else if (s.boot != boot) {
    // Must come before the reset below, which wipes the old boot id.
    over(instance, s.boot);
    heard.isNew = true;
    heard.restarted = true;
    s = State{};
  }
  s.boot = boot;
  s.lastSeen = now;
  return heard;
}

MemberTable::Heard MemberTable::heartbeat(const std::string& instance, const std::string& boot,
                                          const protocol::Heartbeat& hb, Clock::time_point now,
                                          std::chrono::system_clock::time_point wallNow) {
  Heard h = heard(instance, boot, now);
  if (h.ignored) return h;
  // heard() has just made or refreshed this entry, so the lookup does not create one.
  State& s = members_[instance];
  s.lastHeartbeat = wallNow;
  s.heartbeat = hb;
  // With own digest A, heartbeats B, B, C flag the first B and the C. A matching or empty digest
  // clears the note, so a later B is flagged again.
  if (!ownDigest_.empty() && !hb.digest.empty() && hb.digest != ownDigest_) {
    if (hb.digest != s.reportedDigest) h.digestDiffers = true;
    s.reportedDigest = hb.digest;
  } else {
    s.reportedDigest.clear();
  }
  return h;
}

bool MemberTable::leave(const std::string& instance, const std::string& boot) {
  auto it = members_.find(instance);
  if (it == members_.end() || it->second.boot != boot) return false;
  over(instance, boot);
  members_.erase(it);
  return true;
}

std::vector<std::string> MemberTable::expire(Clock::time_point now, std::chrono::milliseconds timeout) {
  std::vector<std::string> gone;
  for (auto it = members_.begin(); it != members_.end();) {
    if (now - it->second.lastSeen >= timeout) {
      gone.push_back(it->first);
      it = members_.erase(it);
    } else {
      ++it;
    }
  }
  return gone;
}

void MemberTable::setOwnDocument(uint64_t generation, const std::string& digest) {
  ownGeneration_ = generation;
  if (digest != ownDigest_) {
    ownDigest_ = digest;
    // Members that still differ are flagged once more, now against the new digest.
    for (auto& [name, s] : members_) s.reportedDigest.clear();
  }
}

std::optional<std::string> MemberTable::bootOf(const std::string& instance) const {
  auto it = members_.find(instance);
  if (it == members_.end()) return std::nullopt;
  return it->second.boot;
}

std::vector<Member> MemberTable::others() const {
  std::vector<Member> out;
  // A member heard only through other messages is listed too, with lastHeartbeat still at the
  // clock's epoch.
  for (const auto& [name, s] : members_) {
    Member m;
    m.instance = name;
    m.units = static_cast<size_t>(s.heartbeat.units);
    m.generation = s.heartbeat.generation;
    m.documentDigest = s.heartbeat.digest;
    m.lastHeartbeat = s.lastHeartbeat;
    out.push_back(std::move(m));
  }
  return out;
}

}  // namespace cluster
