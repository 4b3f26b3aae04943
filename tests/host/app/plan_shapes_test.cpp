// The plans of whole points kept by shape: what makes two points one shape,
// and the bound on what is kept.
#include "host/pointplan/plan_shapes.h"

#include <gtest/gtest.h>

#include <string>

namespace {

entity::Point pointOf(const std::string& device, int tags) {
  entity::Point p;
  p.Table = "T";
  p.ID = device;
  for (int i = 0; i < tags; ++i) {
    entity::Field f;
    f.Tag.ID = "t" + std::to_string(i);
    f.Tag.Name = "name " + device;  // not part of the JSON, so not of the shape
    f.Value = i;
    p.Fields.push_back(std::move(f));
  }
  return p;
}

TEST(PlanShapes, PointsOfOneShapeShareTheirTagsAndAnyRuleMakesAnother) {
  driver::PlanShapes shapes;
  const driver::PointPlan first = shapes.planFor(pointOf("D1", 3));
  const driver::PointPlan other = shapes.planFor(pointOf("D2", 3));
  EXPECT_TRUE(other.sharesTagsWith(first));
  EXPECT_EQ(other.deviceId(), "D2");
  EXPECT_EQ(shapes.size(), 1u);

  // Each change of what the JSON depends on is a shape of its own.
  auto changed = [](auto change) {
    entity::Point p = pointOf("D1", 3);
    change(p);
    return p;
  };
  const entity::Point others[] = {
      pointOf("D1", 2),
      changed([](entity::Point& p) { p.Fields[1].Tag.ID = "t9"; }),
      changed([](entity::Point& p) { p.Fields[1].Tag.Fixed = 2; }),
      changed([](entity::Point& p) { p.Fields[1].Tag.Fixed = -2; }),
      changed([](entity::Point& p) { p.Fields[1].Tag.Mod = 0.0; }),
      changed([](entity::Point& p) { p.Fields[1].Tag.Mod = -0.0; }),
      changed([](entity::Point& p) { p.Fields[2].Tag.TagValue = entity::TagValue{0, 100, 0, 4000}; }),
      changed([](entity::Point& p) { p.Fields[2].Tag.Range = entity::Range{}; }),
      changed([](entity::Point& p) {
        p.Fields[2].Tag.Range = entity::Range{};
        p.Fields[2].Tag.Range->Conditions.push_back({"number", "less", {}, {}, 1.0, false, "low"});
      }),
      changed([](entity::Point& p) {
        p.Fields[2].Tag.Range = entity::Range{};
        p.Fields[2].Tag.Range->Conditions.push_back({"number", "less", {}, {}, 1.0, false, "lower"});
      }),
      changed([](entity::Point& p) { p.FieldTypes = {{"t0", "float"}}; }),
      // The same bytes split differently between an id and the next.
      changed([](entity::Point& p) {
        p.Fields[0].Tag.ID = "t0t";
        p.Fields[1].Tag.ID = "1";
      }),
  };
  size_t n = 1;
  for (const auto& p : others) {
    const driver::PointPlan plan = shapes.planFor(p);
    EXPECT_FALSE(plan.sharesTagsWith(first));
    EXPECT_EQ(shapes.size(), ++n);
  }
}

TEST(PlanShapes, KeepsAtMostItsBound) {
  driver::PlanShapes shapes;
  const size_t limit = driver::PlanShapes::kMaxShapes;
  for (size_t i = 0; i < limit; ++i) {
    entity::Point p = pointOf("D", 1);
    p.Fields[0].Tag.ID = "t" + std::to_string(i);
    (void)shapes.planFor(p);
  }
  EXPECT_EQ(shapes.size(), limit);
  const driver::PointPlan kept = shapes.planFor(pointOf("D", 1));  // a shape seen: still kept
  EXPECT_EQ(shapes.size(), limit);
  (void)shapes.planFor(pointOf("D", 2));  // one past the bound: the cache starts over
  EXPECT_EQ(shapes.size(), 1u);
  EXPECT_FALSE(shapes.planFor(pointOf("E", 1)).sharesTagsWith(kept));
  EXPECT_EQ(shapes.size(), 2u);
}

}  // namespace
