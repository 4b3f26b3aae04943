#pragma once
// Source addresses and CIDR ranges ("10.0.0.0/8", "2001:db8::/32",
// "192.0.2.7"), as the unit port's allow list names them. Every address is
// held in its 16-byte IPv6 form, IPv4 ones mapped (::ffff:a.b.c.d), which is
// how a dual-stack listener sees IPv4 peers: one comparison serves both
// families, and an IPv4 range matches its peers whichever way they arrive.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace common {

using Address16 = std::array<uint8_t, 16>;

// An IPv4 address in network byte order as its mapped IPv6 form.
Address16 mappedV4(const std::array<uint8_t, 4>& v4);

struct AddressRange {
  Address16 network{};  // host bits cleared
  unsigned prefix = 0;  // over the 128 bits of the mapped form
  bool contains(const Address16& a) const;
};

// One entry: an address (a host) or an address with "/length" (bits of its
// own family). Spaces around it are dropped; host bits after the length are
// cleared, as the range says. Fails on anything else (names, zones, empty).
Result<AddressRange> parseAddressRange(std::string_view entry);

class AddressRanges {
 public:
  AddressRanges() = default;
  // Every entry or the first one that fails, its text named in the error.
  static Result<AddressRanges> parse(const std::vector<std::string>& entries);

  bool empty() const { return ranges_.empty(); }
  size_t size() const { return ranges_.size(); }
  // Whether `a` is in one of the ranges (an empty list holds none).
  bool contains(const Address16& a) const;

 private:
  std::vector<AddressRange> ranges_;
};

}  // namespace common
