#pragma once
// A member's announcements about one phone in the order it made them.
// Connectors may hand messages over on several threads, so a member's drop
// can arrive before the registration it ends; the sender's sequence number
// tells which came last, and an older one about the same phone is ignored.
// Pure; the caller serialises access.

#include <cstdint>
#include <map>
#include <string>
#include <utility>

namespace cluster {

class AnnouncementOrder {
 public:
  // True when this is the latest announcement of `instance` about `phone`
  // so far (and notes it), false when a later one came first.
  bool latest(const std::string& instance, const std::string& phone, uint64_t seq);
  // The member's start is over (left, timed out, restarted).
  void forget(const std::string& instance);

 private:
  std::map<std::pair<std::string, std::string>, uint64_t> last_;
};

}  // namespace cluster
