#pragma once
// Identity metadata of the request streams and the bridge from our call
// context to a grpc++ ClientContext.

#include <string>
#include <utility>
#include <vector>

#include <grpcpp/client_context.h>
#include <grpcpp/support/status.h>

#include "common/context.h"
#include "common/error.h"

namespace driver {

// Outgoing metadata entries carried by a call context, in order.
using Metadata = std::vector<std::pair<std::string, std::string>>;

// Lower-case hexadecimal of the UTF-8 bytes, two digits per byte.
std::string hexEncode(const std::string& s);

// A context that carries the four identity entries (values hex-encoded),
// replacing any outgoing metadata the context already had.
common::Context GetGrpcContext(const common::Context& ctx, const std::string& serviceId, const std::string& projectId,
                               const std::string& driverId, const std::string& driverName);

// The outgoing metadata of ctx (empty when none was attached).
Metadata OutgoingMetadata(const common::Context& ctx);

// Copies the deadline and the outgoing metadata of ctx onto a grpc call.
// Metadata keys travel in lower case, as gRPC requires.
void applyContext(const common::Context& ctx, grpc::ClientContext& call);

// A failed call as an error, in the form the platform's gRPC peers use:
// "rpc error: code = Unavailable desc = ...".
common::Error statusError(const grpc::Status& status);

}  // namespace driver
