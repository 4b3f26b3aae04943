#pragma once
// Byte strings in JSON: standard base64 with padding, as the platform writes
// and reads []byte.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace jsonb {

using Bytes = std::vector<uint8_t>;

std::string base64Encode(const Bytes& b);
// Line breaks are skipped; anything else outside the alphabet fails with
// "illegal base64 data at input byte <n>".
common::Result<Bytes> base64Decode(std::string_view s);

}  // namespace jsonb
