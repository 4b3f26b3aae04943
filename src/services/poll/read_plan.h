#pragma once
// Read planning: a device's tags become read blocks, one Modbus request
// each, and a block's response is cut back into its tags' values. Plans are
// made once per configuration; a poll run only walks them.

#include <cstdint>
#include <span>
#include <vector>

#include "common/error.h"
#include "models/models.h"
#include "services/codec/decode.h"

namespace services {

// Tags of one device that share data type and area, ordered by address,
// read by one request.
struct ReadBlock {
  std::vector<models::Tag> Tags;  // copies as SortTagByOffset makes them
  int64_t Area = 0;
  uint16_t Start = 0;                // the first tag's Offset, modulo 65536
  uint16_t Quantity = 0;             // last Offset + last Length - first Offset, modulo 65536
  const Decoder* decoder = nullptr;  // of the block's data type; none: unknown name
};

// The read blocks of a device, group after group (a group: one data type in
// one area, groups in the order their first tag appears). A block grows by at
// most 10 registers past its reach per tag and takes no tag that ends 120 or
// more beyond the end of the tag that opened it. Tags with a negative
// Length are left out (see invalidLengthTags). Fails without tags.
common::Result<std::vector<ReadBlock>> tagsTrim(const models::Device& device);

// The tags that planning leaves out because their Length is negative.
std::vector<const models::Tag*> invalidLengthTags(const models::Device& device);

// One tag's reading in a poll run: the planned tag, owned by the
// configuration snapshot that the run holds, and its decoded value. A run
// keeps readings rather than copies of the tags: all units of a fleet are
// read at about the same moment, so what a run holds is multiplied by the
// units.
struct TagReading {
  const models::Tag* Tag = nullptr;
  entity::Any Value;
  bool First = false;  // Value is the first element of the decoded list, not the list
};

// A device's readings of one run, block after block. Id and Model are the
// device's once a block has been read.
struct DeviceReading {
  std::string Id;
  std::string Model;
  // Lists decoded to their first element only (what a point publishes):
  // the readings cannot show the whole lists.
  bool FirstOnly = false;
  std::vector<TagReading> Tags;
  std::vector<uint32_t> Places;  // each reading's place in the device's compiled point
};

// Appends each tag of the block with its value decoded from the response
// data (the bytes after the byte count). One tag that cannot be cut or
// decoded fails the whole block, and then nothing is appended. With
// `firstOnly`, a list type's value is its first element alone (no list is
// built), as a point publishes it.
common::Status readBlock(const ReadBlock& block, std::span<const uint8_t> response, std::vector<TagReading>& into,
                         bool firstOnly = false);

// Each tag of the block with Value decoded from the response data, as
// copies of the planned tags; fails as readBlock does.
common::Result<std::vector<models::Tag>> resultsConvert(const ReadBlock& block, std::span<const uint8_t> response);

// The readings as a device record, each tag copied with its value: the
// form the debug log shows.
models::Device readingRecord(const DeviceReading& reading);

// The tag's raw data at [begin, end): a view of the response's bytes for
// registers; for coils and discrete inputs one byte (0 or 1) per bit,
// unpacked into `bits`. A range outside the response fails.
common::Result<ByteView> tagBytes(const models::Tag& tag, std::span<const uint8_t> response, int64_t begin, int64_t end,
                                  std::vector<uint8_t>& bits);

}  // namespace services
