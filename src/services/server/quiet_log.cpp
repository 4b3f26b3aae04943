/*
 * Keeps, per cause and address, when the last line was written and how many were held back since;
 * admit() does the lookup and the update under one lock.
 */
#include "services/server/quiet_log.h"

namespace services {

QuietLog::Verdict QuietLog::admit(uint8_t cause, const common::Address16& from, SteadyTime now) {
  std::lock_guard lock(mu_);
  const Key key{from, cause};
  auto it = entries_.find(key);
  if (it != entries_.end()) {
    Entry& e = it->second;
    if (now - e.written < interval_) {
      ++e.heldBack;
      return {};
    }
    // Taken before the entry is reset, or the count to be told would be lost.
    Verdict v{true, e.heldBack};
    e = Entry{now, 0};
    return v;
  }
  if (entries_.size() >= capacity_) {
    // An entry past its interval would write its next line anyway.
    std::erase_if(entries_, [&](const auto& kv) { return now - kv.second.written >= interval_; });
    if (entries_.size() >= capacity_) return {};
  }
  entries_.emplace(key, Entry{now, 0});
  return {true, 0};
}

}  // namespace services
