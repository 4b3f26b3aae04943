// The balancer's PROXY header parser on any bytes, as the unit port feeds
// it: the bytes so far, growing read by read. Whatever it says must agree
// with itself whichever way the bytes were split, and a header never
// reaches past its bounds or past the bytes given.

#include <algorithm>

#include "common/proxy_header.h"
#include "input.h"

namespace {

using State = common::ProxyHeader::State;

bool same(const common::ProxyHeader& a, const common::ProxyHeader& b) {
  return a.state == b.state && a.length == b.length && a.source == b.source;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  // The first byte picks where the bytes are split in two reads.
  const size_t cut = in.u8();
  const auto bytes = in.rest();

  const common::ProxyHeader whole = common::parseProxyHeader(bytes);
  FUZZ_CHECK(whole.state != State::Invalid || !whole.error.empty());
  if (whole.state == State::Incomplete) {
    FUZZ_CHECK(bytes.size() < common::kProxyMaxBytes);
    return 0;
  }
  if (whole.state == State::Invalid) {
    // Once invalid, more bytes never mend it.
    std::vector<uint8_t> more(bytes.begin(), bytes.end());
    more.insert(more.end(), {'\r', '\n', 0, 0});
    FUZZ_CHECK(common::parseProxyHeader(more).state == State::Invalid);
    return 0;
  }
  FUZZ_CHECK(whole.length > 0 && whole.length <= bytes.size() && whole.length <= common::kProxyMaxBytes);
  // The header alone says the same; a read that stops short of it waits.
  FUZZ_CHECK(same(common::parseProxyHeader(bytes.first(whole.length)), whole));
  const size_t first = std::min(cut, whole.length - 1);
  FUZZ_CHECK(common::parseProxyHeader(bytes.first(first)).state == State::Incomplete);
  FUZZ_CHECK(common::parseProxyHeader(bytes.first(whole.length - 1)).state == State::Incomplete);
  if (whole.source && whole.source->v4)
    FUZZ_CHECK(whole.source->address[10] == 0xFF && whole.source->address[11] == 0xFF);
  return 0;
}
