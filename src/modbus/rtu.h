#pragma once
// RTU framing: station address, data unit, CRC. Pure byte work, no I/O.

#include <cstdint>

#include "modbus/modbus.h"

namespace modbus {

class rtuPackager : public Packager {
 public:
  uint8_t SlaveId = 0;

  common::Result<size_t> Encode(uint8_t function, ByteView head, ByteView tail, FrameRoom out) const override;
  // The frame of `pdu` in a vector of its own (tools, tests).
  common::Result<Bytes> Encode(const ProtocolDataUnit& pdu) const;
  common::Status Verify(ByteView aduRequest, ByteView aduResponse) const override;
  common::Result<PduView> Decode(ByteView adu) const override;
};

// Expected byte count of the complete response to `aduRequest`; 4 when the
// length cannot be known in advance.
size_t calculateResponseLength(ByteView aduRequest);

}  // namespace modbus
