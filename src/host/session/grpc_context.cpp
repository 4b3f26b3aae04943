/*
 * Carries the driver's identity and deadline from a call context to a gRPC call, and turns a
 * failed call's status into an error. GetGrpcContext stores the entries under a private key,
 * OutgoingMetadata reads them back, and applyContext writes them to the ClientContext, which must
 * happen before the call is opened on it.
 */
#include "host/session/grpc_context.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "common/ascii.h"
#include "common/hex.h"

namespace driver {

namespace {

const common::ContextKey metadataKey = common::ContextKey::unique("grpcOutgoingMetadata");

// Spells the codes as Go's gRPC does, so CANCELLED becomes "Canceled" with one l; a number outside
// the enum reads "Unknown".
const char* codeName(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::OK:
      return "OK";
    case grpc::StatusCode::CANCELLED:
      return "Canceled";
    case grpc::StatusCode::UNKNOWN:
      return "Unknown";
    case grpc::StatusCode::INVALID_ARGUMENT:
      return "InvalidArgument";
    case grpc::StatusCode::DEADLINE_EXCEEDED:
      return "DeadlineExceeded";
    case grpc::StatusCode::NOT_FOUND:
      return "NotFound";
    case grpc::StatusCode::ALREADY_EXISTS:
      return "AlreadyExists";
    case grpc::StatusCode::PERMISSION_DENIED:
      return "PermissionDenied";
    case grpc::StatusCode::RESOURCE_EXHAUSTED:
      return "ResourceExhausted";
    case grpc::StatusCode::FAILED_PRECONDITION:
      return "FailedPrecondition";
    case grpc::StatusCode::ABORTED:
      return "Aborted";
    case grpc::StatusCode::OUT_OF_RANGE:
      return "OutOfRange";
    case grpc::StatusCode::UNIMPLEMENTED:
      return "Unimplemented";
    case grpc::StatusCode::INTERNAL:
      return "Internal";
    case grpc::StatusCode::UNAVAILABLE:
      return "Unavailable";
    case grpc::StatusCode::DATA_LOSS:
      return "DataLoss";
    case grpc::StatusCode::UNAUTHENTICATED:
      return "Unauthenticated";
    default:
      return "Unknown";
  }
}

}  // namespace

// Metadata values without a "-bin" key must be printable ASCII; hex lets names in any script
// through, "A1" going out as "4131".
std::string hexEncode(const std::string& s) { return common::hexLower(s); }

common::Context GetGrpcContext(const common::Context& ctx, const std::string& serviceId, const std::string& projectId,
                               const std::string& driverId, const std::string& driverName) {
  Metadata md{{"serviceId", hexEncode(serviceId)},
              {"projectId", hexEncode(projectId)},
              {"driverId", hexEncode(driverId)},
              {"driverName", hexEncode(driverName)}};
  return ctx.withValue(metadataKey, std::move(md));
}

Metadata OutgoingMetadata(const common::Context& ctx) {
  if (const auto* md = ctx.valueAs<Metadata>(metadataKey)) return *md;
  return {};
}

void applyContext(const common::Context& ctx, grpc::ClientContext& call) {
  if (auto deadline = ctx.deadline()) {
    // The deadline moves between clocks as time left, not as a time point; one already past gives
    // a negative remainder and an expired call.
    auto left = *deadline - common::Clock::now();
    call.set_deadline(std::chrono::system_clock::now() +
                      std::chrono::duration_cast<std::chrono::system_clock::duration>(left));
  }
  // gRPC rejects upper-case keys, so "serviceId" is sent as "serviceid".
  for (const auto& [key, value] : OutgoingMetadata(ctx)) call.AddMetadata(common::asciiLower(key), value);
}

common::Error statusError(const grpc::Status& status) {
  return common::Error(
      fmt::format("rpc error: code = {} desc = {}", codeName(status.error_code()), status.error_message()));
}

}  // namespace driver
