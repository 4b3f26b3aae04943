#pragma once
// What follows a device's read in a poll run, once "the device's values
// are ready": the device's error lines of the run, its point, and the
// success or failure line of the point's outcome, written through the
// host's port (port.h) on the thread chosen here, with the lines and points
// reported to the unit's figures on the way. The value rules and the JSON
// are the compiled plan's (host/pointplan).

#include <atomic>
#include <memory>
#include <string>

#include "common/context.h"
#include "common/error.h"
#include "host/contracts.h"
#include "services/publish/device_point.h"
#include "services/publish/reporter.h"
#include "services/publish/unit_figures.h"

namespace services {

class PublishPort;

// The device a piece of publishing work is about, and whose it is: the
// unit's phone (its lane) and figures, the device's table and id, and the
// device's log context (service, table, device).
struct DeviceOfUnit {
  const common::Context& ctx;
  const std::string& phone;
  std::shared_ptr<UnitFigures> unit;
  const std::string& table;
  const std::string& id;
};

class Publisher {
 public:
  // `app`: the App in force (none before the first configuration), read
  // for every piece of work; `lanes`: the publishing threads.
  Publisher(const std::atomic<driver::App*>& app, Reporter& lanes) : app_(app), lanes_(lanes) {}
  Publisher(const Publisher&) = delete;
  Publisher& operator=(const Publisher&) = delete;

  // The device's values are ready in `job` (begun, filled, valuesReady
  // called): its lines, then its point, then its success line; the job is
  // free again (handedOn false) once the last of them is written. A device
  // that gave no reading at all has its failure reported instead.
  // `keepsPlan` keeps the job's plan alive until then.
  void valuesReady(const DeviceOfUnit& device, std::shared_ptr<const void> keepsPlan, std::shared_ptr<DevicePoint> job);
  // The device could not be read at all: the failure, after the job's lines.
  void readFailed(const DeviceOfUnit& device, DevicePoint& job, const common::Error& why);
  // One line of a device's log on the unit's way (a command's failed
  // block, a poll that cannot be kept); `unit` may be empty.
  void line(const std::string& phone, std::shared_ptr<UnitFigures> unit, std::string table, std::string id,
            std::string text);

 private:
  template <class Work>
  void hand(const std::string& phone, const std::shared_ptr<UnitFigures>& unit, Work work);
  void handLines(const DeviceOfUnit& device, DevicePoint& job);
  void writePoint(PublishPort& port, const std::shared_ptr<DevicePoint>& job, bool here);
  void reportOutcome(DevicePoint& job, const common::Status& written);

  const std::atomic<driver::App*>& app_;
  Reporter& lanes_;
};

}  // namespace services
