#pragma once
// The point-value cache: the last saved value of every data point, keyed
// "table__device__point". Poll tasks of all units write points at once, so
// the map is split into shards, each with its own lock held only for one
// lookup or store.

#include <array>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace driver {

class ValueCache {
 public:
  std::optional<double> load(const std::string& key) const {
    const Shard& s = shard(key);
    std::lock_guard lock(s.mu);
    auto it = s.values.find(key);
    if (it == s.values.end()) return std::nullopt;
    return it->second;
  }

  void store(const std::string& key, double value) {
    Shard& s = shard(key);
    std::lock_guard lock(s.mu);
    s.values[key] = value;
  }

 private:
  struct Shard {
    mutable std::mutex mu;
    std::unordered_map<std::string, double> values;
  };
  static constexpr size_t kShards = 64;

  Shard& shard(const std::string& key) { return shards_[std::hash<std::string>{}(key) % kShards]; }
  const Shard& shard(const std::string& key) const { return shards_[std::hash<std::string>{}(key) % kShards]; }

  std::array<Shard, kShards> shards_;
};

}  // namespace driver
