#pragma once
// The on-disk form of kept messages: append-only segment files of records,
// each framed by its length and a CRC-32 of its body, so that a record cut
// short by a crash (or a power loss) is recognised and everything before it
// is still read back intact.
//
//   record = u32 length of body | u32 CRC-32 of body | body
//   body   = u64 seq | i64 keptAtMs | u16 topic parts | (u16 length, bytes)*
//            | payload (the rest)
//
// Numbers are little-endian.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "mq/buffer/kept.h"

namespace mq::buffer {

// The record of a message, framing included.
std::string encodeRecord(const Kept& m);

// Decodes one body; nullopt when it is not a well-formed body.
std::optional<Kept> decodeBody(std::string_view body);

// Reads the records of a segment file in order, calling `each` with the
// message and the record's offset and size. Returns the length of the
// intact prefix: the file is to be cut there (a record cut short or damaged
// and everything after it).
uint64_t scanSegment(const std::string& path,
                     const std::function<void(Kept&&, uint64_t offset, uint32_t size)>& each);

// Reads the records that follow each other from `offset` of an open segment
// file, of the given sizes, with one read; an entry is nullopt when its
// record cannot be read back intact.
std::vector<std::optional<Kept>> readRecords(int fd, uint64_t offset, const std::vector<uint32_t>& sizes);

}  // namespace mq::buffer
