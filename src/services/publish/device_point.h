#pragma once
// One device's point of a poll run on its way: filled by the run as the
// device's blocks are read, then handed to the Publisher, which writes its
// lines, its point and its success or failure line. The session reads its
// next device into the same job once the last report is done with it
// (`handedOn` false again): its vectors keep their room from one device
// and run to the next.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/context.h"
#include "host/contracts.h"
#include "host/pointplan/point_plan.h"
#include "services/poll/read_plan.h"
#include "services/publish/unit_figures.h"

namespace services {

class Publisher;

// An error line of the device's log: the table it is filed under (a failed
// block's is the device's table, a left-out tag's is empty) and its text.
struct DeviceLine {
  std::string table;
  std::string text;
};

class DevicePoint {
 public:
  // A new run of a device whose compiled point is `plan` (none: the device
  // has no point, its readings are not taken).
  void begin(const driver::PointPlan* plan);
  // Takes a reading's value at its place in the point, or its left-out
  // line when the point cannot carry it.
  void take(const TagReading& r, uint32_t place, bool whole);
  // A failed block's line; the device's lines leave with its point, before it.
  void addLine(std::string table, std::string text) { lines.push_back({std::move(table), std::move(text)}); }
  // The readings are all taken: the values view the job's own copies of
  // their texts from here on.
  void valuesReady();
  bool takesReadings() const { return plan != nullptr; }

  // For the Publisher.
  const driver::PointPlan* plan = nullptr;
  std::vector<driver::PointValue> values;
  size_t readingCount = 0;
  // The device's error lines of this run, in the order they came: failed
  // blocks, then the tags the point leaves out (rare; none on a run that
  // goes well).
  std::vector<DeviceLine> lines;
  int64_t unixMs = 0;

  std::shared_ptr<const void> keepsPlan;  // the configuration the plan belongs to
  Publisher* publisher = nullptr;         // outlives the job's work: it owns the lanes
  driver::App* app = nullptr;             // the App the point was written through
  common::Context ctx;
  std::string phone;
  std::shared_ptr<UnitFigures> unit;
  // Set while the point is on its way; cleared (release) as the last thing
  // its reports do, so that the session's acquire sees everything they did.
  std::atomic<bool> handedOn{false};

 private:
  // The texts and bytes that values view, copied as each block is read:
  // the block's readings do not outlive its decoding.
  std::string texts_;
  struct TextAt {
    uint32_t place;
    uint32_t offset;
    uint32_t size;
  };
  std::vector<TextAt> textsAt_;
};

}  // namespace services
