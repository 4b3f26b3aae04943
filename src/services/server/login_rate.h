#pragma once
// The login rate per source address: a token bucket for each address that
// dialled in lately. The table is bounded, so a scan from many addresses
// cannot grow it without limit: when it is full, the buckets that have
// filled up again are dropped first (a full bucket is what a new address
// gets anyway, so nothing is forgotten), and if none has, the address seen
// longest ago makes room.
//
// Used by the accept loop alone (one thread): no lock.

#include <chrono>
#include <cstddef>
#include <unordered_map>

#include "common/address_ranges.h"

namespace services {

using SteadyTime = std::chrono::steady_clock::time_point;

// `rate` tokens a second up to `burst`; each login takes one. Starts full.
class TokenBucket {
 public:
  TokenBucket(double rate, double burst, SteadyTime now) : tokens_(burst), last_(now), rate_(rate), burst_(burst) {}
  // Takes a token when there is one.
  bool take(SteadyTime now);
  // Whether it has filled up again by `now` (takes nothing).
  bool full(SteadyTime now) const;
  SteadyTime lastSeen() const { return last_; }

 private:
  double tokensAt(SteadyTime now) const;

  double tokens_;
  SteadyTime last_;
  double rate_, burst_;
};

struct Address16Hash {
  size_t operator()(const common::Address16& a) const noexcept;
};

class LoginRate {
 public:
  static constexpr size_t kDefaultCapacity = 4096;
  // `rate` 0 or less: no bound (admit() always says yes, nothing is kept).
  // `burst` below 1 is raised to 1; 0: the rate, at least 1.
  LoginRate(double rate, double burst, size_t capacity = kDefaultCapacity);

  bool bounded() const { return rate_ > 0; }
  // One login from `from` at `now`: whether it is within its address's rate.
  bool admit(const common::Address16& from, SteadyTime now);
  size_t tracked() const { return buckets_.size(); }
  double burst() const { return burst_; }

 private:
  void makeRoom(SteadyTime now);

  double rate_, burst_;
  size_t capacity_;
  std::unordered_map<common::Address16, TokenBucket, Address16Hash> buckets_;
};

}  // namespace services
