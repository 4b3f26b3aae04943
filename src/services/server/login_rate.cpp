/*
 * Keeps one token bucket per address and refills it by arithmetic when it is next looked at, so no
 * timer runs. The caller passes the time in, and admit() finds or creates the bucket, making room
 * first when the table is full.
 */
#include "services/server/login_rate.h"

#include <algorithm>
#include <cstring>

namespace services {

namespace {

// A token counted a hair short by rounding (0.1 a second for ten seconds)
// is still a token.
constexpr double kSlack = 1e-9;

}  // namespace

double TokenBucket::tokensAt(SteadyTime now) const {
  const double elapsed = std::chrono::duration<double>(now - last_).count();
  if (elapsed <= 0) return tokens_;
  return std::min(burst_, tokens_ + elapsed * rate_);
}

bool TokenBucket::take(SteadyTime now) {
  const double t = tokensAt(now);
  // Never moved back: an earlier `now` would let the same span be credited twice.
  if (now > last_) last_ = now;
  // Stored on refusal too, as last_ has moved on. At 0.5 tokens a second, an empty bucket refused
  // after 1 s keeps 0.5 and admits at 2 s.
  tokens_ = t;
  if (t + kSlack < 1) return false;
  // The slack admits a count just under 1, which would otherwise go below zero here.
  tokens_ = std::max(0.0, t - 1);
  return true;
}

bool TokenBucket::full(SteadyTime now) const { return tokensAt(now) + kSlack >= burst_; }

size_t Address16Hash::operator()(const common::Address16& a) const noexcept {
  uint64_t hi = 0, lo = 0;
  std::memcpy(&hi, a.data(), 8);
  std::memcpy(&lo, a.data() + 8, 8);
  // The low half varies most (IPv4 lives there); mix both.
  return static_cast<size_t>((lo ^ (hi * 0x9E3779B97F4A7C15ull)) * 0xBF58476D1CE4E5B9ull >> 7);
}

// A burst of 0 gives 5 for a rate of 5, but 1 for a rate of 0.1: below 1, no login could ever
// pass.
LoginRate::LoginRate(double rate, double burst, size_t capacity)
    : rate_(rate), burst_(std::max(1.0, burst > 0 ? burst : rate)), capacity_(std::max<size_t>(1, capacity)) {}

bool LoginRate::admit(const common::Address16& from, SteadyTime now) {
  if (!bounded()) return true;
  auto it = buckets_.find(from);
  if (it == buckets_.end()) {
    if (buckets_.size() >= capacity_) makeRoom(now);
    it = buckets_.emplace(from, TokenBucket(rate_, burst_, now)).first;
  }
  return it->second.take(now);
}

void LoginRate::makeRoom(SteadyTime now) {
  auto oldest = buckets_.end();
  size_t dropped = 0;
  for (auto it = buckets_.begin(); it != buckets_.end();) {
    if (it->second.full(now)) {
      it = buckets_.erase(it);
      ++dropped;
      continue;
    }
    if (oldest == buckets_.end() || it->second.lastSeen() < oldest->second.lastSeen()) oldest = it;
    ++it;
  }
  if (dropped == 0 && oldest != buckets_.end()) buckets_.erase(oldest);
}

}  // namespace services
