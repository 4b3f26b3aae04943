// The allow list's parser on any text: the input (up to a NUL) is split at
// commas as the environment's one-text list is, the rest is an address to
// match. Whatever parses must hold its own network and agree, bit for bit,
// with a plain prefix comparison.

#include <string>
#include <vector>

#include "common/address_ranges.h"
#include "input.h"

namespace {

bool samePrefix(const common::Address16& a, const common::Address16& b, unsigned bits) {
  for (unsigned i = 0; i < bits; ++i) {
    const unsigned byte = i / 8, bit = 7 - i % 8;
    if (((a[byte] >> bit) & 1) != ((b[byte] >> bit) & 1)) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const std::string list = in.text();
  common::Address16 probe{};
  const auto bytes = in.take(16);
  for (size_t i = 0; i < bytes.size(); ++i) probe[i] = bytes[i];

  std::vector<std::string> entries;
  for (size_t from = 0;;) {
    const size_t comma = list.find(',', from);
    entries.push_back(list.substr(from, comma == std::string::npos ? std::string::npos : comma - from));
    if (comma == std::string::npos) break;
    from = comma + 1;
  }
  bool anyHolds = false;
  bool allParse = true;
  for (const std::string& e : entries) {
    auto r = common::parseAddressRange(e);
    if (!r) {
      allParse = false;
      FUZZ_CHECK(!r.error().text().empty());
      continue;
    }
    FUZZ_CHECK(r->prefix <= 128);
    FUZZ_CHECK(r->contains(r->network));
    // Host bits are cleared: past the prefix the network is all zeros.
    for (unsigned i = r->prefix; i < 128; ++i) FUZZ_CHECK(((r->network[i / 8] >> (7 - i % 8)) & 1) == 0);
    const bool holds = r->contains(probe);
    FUZZ_CHECK(holds == samePrefix(probe, r->network, r->prefix));
    anyHolds = anyHolds || holds;
  }
  auto all = common::AddressRanges::parse(entries);
  FUZZ_CHECK(all.has_value() == allParse);
  if (all) {
    FUZZ_CHECK(all->size() == entries.size());
    FUZZ_CHECK(all->contains(probe) == anyHolds);
  }
  return 0;
}
