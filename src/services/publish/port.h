#pragma once
// What publishing needs of the host, and nothing more: write a device's
// planned point, write a line of a device's log, and say whether such a
// write may wait (for the broker, for a file), which decides the thread it
// is made on (Publisher::writesHere). The host provides it through the App
// contract (AppPort); a unit's figures look on through a TappedPort.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/context.h"
#include "host/contracts.h"

namespace services {

class PublishPort {
 public:
  // The point of one poll's values in the plan's order; `done` gets the
  // outcome exactly once, possibly on the connector's thread.
  virtual void writePlannedPoint(const common::Context& ctx, const driver::PointPlan& plan,
                                 std::span<const driver::PointValue> values, int64_t unixMs,
                                 driver::PointScratch& scratch, driver::WriteDone done) = 0;
  // An error line of the device's log.
  virtual void writeErrorLine(const std::string& table, const std::string& device, const std::string& text) = 0;
  // An info line whose message is already written as a JSON string (the
  // success line, several kilobytes, written into a reused buffer).
  virtual void writeInfoJson(const std::string& table, const std::string& device, std::string_view jsonText) = 0;
  virtual bool writesWait() const = 0;

 protected:
  ~PublishPort() = default;
};

// The port over the App given with the configuration.
class AppPort final : public PublishPort {
 public:
  explicit AppPort(driver::App& app) : app_(app) {}

  void writePlannedPoint(const common::Context& ctx, const driver::PointPlan& plan,
                         std::span<const driver::PointValue> values, int64_t unixMs, driver::PointScratch& scratch,
                         driver::WriteDone done) override {
    app_.WritePlannedPointAsync(ctx, plan, values, unixMs, scratch, std::move(done));
  }
  void writeErrorLine(const std::string& table, const std::string& device, const std::string& text) override {
    app_.LogError(table, device, text);
  }
  void writeInfoJson(const std::string& table, const std::string& device, std::string_view jsonText) override {
    app_.LogInfoJson(table, device, jsonText);
  }
  bool writesWait() const override { return !app_.WritesWithoutWaiting(); }

 private:
  driver::App& app_;
};

}  // namespace services
