/*
 * Gives each point a plan whose compiled tags are reused whenever the same tags and field types
 * come again. planFor writes the point's shape into a byte string, looks it up in shapes_ under
 * mu_, compiles a plan on a miss, then binds the shared tags to the point's own table, device id
 * and cid. Field values and tag names play no part in the key.
 */
#include "host/pointplan/plan_shapes.h"

#include <bit>
#include <cstring>

#include "common/thread_lease.h"

namespace driver {

namespace {

// The shape as bytes that name it exactly: every length before its text,
// every optional with a flag, doubles by their bits.
struct ShapeKey {
  std::string& out;

  void text(std::string_view s) {
    // Without the length, the ids "ab", "c" and "a", "bc" would run together into the same bytes.
    size(s.size());
    out.append(s);
  }
  void size(size_t n) {
    const auto v = static_cast<uint64_t>(n);
    out.append(reinterpret_cast<const char*>(&v), sizeof v);
  }
  void flag(bool b) { out.push_back(b ? '\1' : '\0'); }
  void number(const std::optional<double>& d) {
    flag(d.has_value());
    if (d) {
      // By bits, 0.0 and -0.0 give different keys, and a NaN matches itself.
      const uint64_t bits = std::bit_cast<uint64_t>(*d);
      out.append(reinterpret_cast<const char*>(&bits), sizeof bits);
    }
  }
  void tag(const entity::Tag& t) {
    text(t.ID);
    flag(t.TagValue.has_value());
    if (t.TagValue) {
      number(t.TagValue->MinValue);
      number(t.TagValue->MaxValue);
      number(t.TagValue->MinRaw);
      number(t.TagValue->MaxRaw);
    }
    flag(t.Fixed.has_value());
    if (t.Fixed) size(static_cast<uint32_t>(*t.Fixed));
    number(t.Mod);
    flag(t.Range.has_value());
    if (t.Range) range(*t.Range);
  }
  void range(const entity::Range& r) {
    text(r.Method);
    number(r.MinValue);
    number(r.MaxValue);
    text(r.Active);
    number(r.FixedValue);
    text(r.InvalidAction);
    size(r.Conditions.size());
    for (const auto& c : r.Conditions) {
      text(c.Mode);
      text(c.Condition);
      number(c.MinValue);
      number(c.MaxValue);
      number(c.Value);
      flag(c.DefaultCondition);
      text(c.InvalidType);
    }
  }
  void point(const entity::Point& p) {
    size(p.FieldTypes.size());
    for (const auto& [k, v] : p.FieldTypes) {
      text(k);
      text(v);
    }
    size(p.Fields.size());
    for (const auto& f : p.Fields) tag(f.Tag);
  }
};

}  // namespace

PointPlan PlanShapes::planFor(const entity::Point& point) {
  common::ThreadLease<std::string> key;
  key->clear();
  // ShapeKey only appends, so anything left in the leased string would become part of the key.
  ShapeKey{*key}.point(point);
  std::shared_ptr<const PointPlan> shape;
  {
    std::lock_guard lock(mu_);
    // The copied pointer keeps the shape alive if another thread clears the map once the lock is
    // released.
    if (auto it = shapes_.find(*key); it != shapes_.end()) shape = it->second;
  }
  if (!shape) {
    // Compiled outside the lock; two threads that meet a new shape at once
    // both compile it and the first one kept stays.
    shape = std::make_shared<const PointPlan>(point);
    std::lock_guard lock(mu_);
    if (shapes_.size() >= kMaxShapes) shapes_.clear();
    shapes_.try_emplace(*key, shape);
  }
  return PointPlan(point.Table, point.ID, point.CID, *shape);
}

size_t PlanShapes::size() const {
  std::lock_guard lock(mu_);
  return shapes_.size();
}

}  // namespace driver
