// The pieces of the wire format that need no peer.

#include <gtest/gtest.h>

#include <cmath>

#include "driver/driver.grpc.pb.h"
#include "host/session/grpc_context.h"
#include "host/session/grpc_result.h"

namespace {

// The second call starts from the context of the first, so a leftover such as 6f6c64 for "old"
// would show in the comparison. Values are the hex of the UTF-8 bytes: "s1" is 73 31, and each
// character of the driver name gives three bytes. An empty value still has its entry.
TEST(GetGrpcContext, HexEncodesTheFourIdentityEntriesAndReplacesEarlierOnes) {
  common::Context ctx = driver::GetGrpcContext(common::Context::background(), "old", "x", "y", "z");
  ctx = driver::GetGrpcContext(ctx, "s1", "", "d1", "驱动器");
  driver::Metadata want{
      {"serviceId", "7331"}, {"projectId", ""}, {"driverId", "6431"}, {"driverName", "e9a9b1e58aa8e599a8"}};
  EXPECT_EQ(driver::OutgoingMetadata(ctx), want);
  EXPECT_EQ(driver::hexEncode("\xff\x00\x10"), "ff");  // a C string stops at the NUL
  EXPECT_EQ(driver::hexEncode(std::string("\xff\x00\x10", 3)), "ff0010");
}

TEST(GrpcResult, WritesTheThreeMembersInOrder) {
  struct Case {
    driver::GrpcResult r;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{200, "", nullptr}, R"({"code":200,"error":"","result":null})"},
      {{400, "a<b>&\"c\"", nullptr}, R"({"code":400,"error":"a\u003cb\u003e\u0026\"c\"","result":null})"},
      {{200, "", driver::Value{{"z", 1e21}, {"a", 0.1}}}, R"({"code":200,"error":"","result":{"a":0.1,"z":1e+21}})"},
      {{200, "", driver::Value("{\"k\":1}")}, R"({"code":200,"error":"","result":"{\"k\":1}"})"},
      {{200, "", driver::Value(std::nan(""))}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(driver::encodeGrpcResult(c.r), c.want);
}

TEST(Protocol, RequestCarriesItsDocumentInFieldFour) {
  driver::Request r;
  r.set_project("p");
  r.set_data("{}");
  // A length follows each tag: 1 for "p" and 2 for "{}", seven bytes in all.
  std::string wire = r.SerializeAsString();
  // Field 1 (tag 0x0a) then field 4 (tag 0x22), nothing numbered 2 or 3.
  EXPECT_EQ(wire, std::string("\x0a\x01p\x22\x02{}", 7));
  EXPECT_EQ(driver::Request::descriptor()
                ->file()
                ->FindServiceByName("DriverService")
                ->FindMethodByName("HealthCheck")
                ->full_name(),
            "driver.DriverService.HealthCheck");
}

}  // namespace
