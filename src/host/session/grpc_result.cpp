/*
 * Assembles the answer text by hand, in the fixed order code, error, result, and drops it whole if
 * the result cannot be encoded.
 */
#include "host/session/grpc_result.h"

#include "common/gofmt.h"
#include "common/json/write.h"

namespace driver {

std::string encodeGrpcResult(const GrpcResult& r) {
  std::string out = "{\"code\":";
  out += std::to_string(r.Code);
  out += ",\"error\":";
  jsonw::appendJsonString(out, r.Error);
  out += ",\"result\":";
  if (!jsonw::append(out, r.Result)) return {};
  out += '}';
  return out;
}

}  // namespace driver
