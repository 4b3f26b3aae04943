#pragma once
// CRC-16/MODBUS by the two published lookup tables. The value goes on the
// wire low byte first.

#include <cstdint>

#include "modbus/modbus.h"

namespace modbus {

struct crc {
  uint8_t high = 0xFF;
  uint8_t low = 0xFF;

  void reset();
  void pushBytes(ByteView bytes);
  uint16_t value() const { return static_cast<uint16_t>(high << 8 | low); }
};

// The CRC of `bytes` from a fresh start.
uint16_t crcModbus(ByteView bytes);

}  // namespace modbus
