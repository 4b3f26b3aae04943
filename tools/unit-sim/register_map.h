#pragma once
// The simulated unit's data: per station number, holding and input
// registers, coils, discrete inputs and the records of the units' record
// read (function 66). Answers Modbus requests from it and applies writes.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"

namespace unitsim {

using Bytes = std::vector<uint8_t>;

struct Station {
  std::map<uint16_t, uint16_t> holding;
  std::map<uint16_t, uint16_t> input;
  std::map<uint16_t, bool> coils;
  std::map<uint16_t, bool> discrete;
  std::map<uint16_t, Bytes> oil;  // record address -> record bytes (32 are sent)
};

class RegisterMap {
 public:
  // JSON: {"1": {"holding": {"0": [4660, 1]}, "input": {...}, "coils": {"3": [1, 0]},
  //              "discrete": {...}, "oil": {"0": [32 byte values]}}, "2": {...}}
  // Each list starts at the address of its key; unset addresses read as 0.
  static common::Result<RegisterMap> fromJson(const std::string& text);
  static common::Result<RegisterMap> fromFile(const std::string& path);

  Station& station(uint8_t id) { return stations_[id]; }
  const Station* find(uint8_t id) const;
  bool has(uint8_t id) const { return stations_.count(id) != 0; }

  // The response frame's data unit (function code + data) for a request
  // frame without its CRC: the answer, or an exception answer. Empty when
  // the station is unknown (a real bus stays silent then).
  std::optional<Bytes> answer(const Bytes& request);

 private:
  std::map<uint8_t, Station> stations_;
};

// CRC-16/MODBUS (bitwise; the simulator does not share the driver's code).
uint16_t crc16(const uint8_t* data, size_t n);
// Appends the CRC, low byte first.
void appendCrc(Bytes& frame);

}  // namespace unitsim
