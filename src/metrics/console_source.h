#pragma once
// What the operations console reads from the driver. The driver implements
// it; this module knows nothing of units or connections beyond it.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace metrics {

// One unit's line in the console's table.
struct UnitRow {
  std::string phone;
  std::string remote;
  std::string state;  // online, failing, silent or idle (never exchanged, nothing to poll)
  std::string lastOutcome;
  std::string lastError;
  int64_t loginMs = 0;     // Unix time in milliseconds
  int64_t lastPollMs = 0;  // 0: never polled
  uint64_t exchangesOk = 0, exchangesFailed = 0;
  int64_t p50Us = -1, p99Us = -1;  // answer times; -1: no answer yet
};

class ConsoleSource {
 public:
  virtual ~ConsoleSource() = default;
  virtual std::vector<UnitRow> unitRows() const = 0;
  // One unit's devices, last points and device-log lines (a JSON object);
  // none: no such unit.
  virtual std::optional<std::string> unitDetail(const std::string& phone) const = 0;
  // The unit's frames after `after` (a JSON object); none: no such unit.
  // `watching`: the caller will come back for more, so the unit keeps
  // more frames until the watch lapses.
  virtual std::optional<std::string> unitFrames(const std::string& phone, uint64_t after, bool watching) = 0;
  // Pieces of publishing work waiting.
  virtual uint64_t publishingBacklog() const = 0;
  // The cluster's members as this instance sees them (a JSON object with
  // "enabled": true); none: not in a cluster.
  virtual std::optional<std::string> clusterMembers() const { return std::nullopt; }
  // Called every few seconds: ends the watches no page renewed.
  virtual void housekeep() {}
};

}  // namespace metrics
