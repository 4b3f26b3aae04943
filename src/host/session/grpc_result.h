#pragma once
// The answer document of every stream request.

#include <string>

#include "host/contracts.h"

namespace driver {

struct GrpcResult {
  int Code = 0;       // 200 carried out, 400 failed
  std::string Error;  // failure text; empty on success
  Value Result;       // the driver's result; null on failure and for start requests
};

// {"code":…,"error":…,"result":…} in the platform's JSON encoding; an empty
// text when the result cannot be encoded (a NaN, for example).
std::string encodeGrpcResult(const GrpcResult& r);

}  // namespace driver
