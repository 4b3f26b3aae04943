/*
 * Keeps the highest sequence number accepted per instance and phone; a repeated number is refused.
 */
#include "services/cluster/announcement_order.h"

namespace cluster {

bool AnnouncementOrder::latest(const std::string& instance, const std::string& phone, uint64_t seq) {
  auto [it, added] = last_.try_emplace({instance, phone}, seq);
  if (added) return true;
  if (seq <= it->second) return false;
  it->second = seq;
  return true;
}

void AnnouncementOrder::forget(const std::string& instance) {
  // Pairs sort by instance first, so one member's phones lie side by side.
  auto it = last_.lower_bound({instance, std::string()});
  while (it != last_.end() && it->first.first == instance) it = last_.erase(it);
}

}  // namespace cluster
