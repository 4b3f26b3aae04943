#pragma once
// The plans of whole points (entity::Point, as WritePoints takes them) kept
// by their shape: the fields' tags (ids and value rules, in order) and the
// field types. A driver that hands over whole points pays for a plan once
// per shape instead of at every call; each point then gets a plan of its own
// device that shares the shape's compiled tags.
//
// Bounded: at most kMaxShapes shapes are kept; a new shape beyond that
// empties the cache first, so a driver whose points take more shapes than
// that pays as if there were no cache, and memory stays within kMaxShapes
// plans.

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "host/entity/point.h"
#include "host/pointplan/point_plan.h"

namespace driver {

class PlanShapes {
 public:
  static constexpr size_t kMaxShapes = 256;

  // The plan of `point`, with its own table, device id and cid.
  PointPlan planFor(const entity::Point& point);

  size_t size() const;

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<const PointPlan>> shapes_;
};

}  // namespace driver
