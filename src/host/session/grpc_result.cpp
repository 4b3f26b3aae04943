#include "host/session/grpc_result.h"

#include "common/gofmt.h"
#include "common/json_write.h"

namespace driver {

std::string encodeGrpcResult(const GrpcResult& r) {
  std::string out = "{\"code\":";
  out += std::to_string(r.Code);
  out += ",\"error\":";
  gofmt::appendJsonString(out, r.Error);
  out += ",\"result\":";
  if (!jsonw::append(out, r.Result)) return {};
  out += '}';
  return out;
}

}  // namespace driver
