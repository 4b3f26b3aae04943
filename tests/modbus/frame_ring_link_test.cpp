// A unit's connection keeps its frames for the operations console with the
// frame trace off: each request, answer, failure and discarded stale byte,
// in order, over a real loopback link.
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <thread>

#include "link_fixture.h"
#include "modbus/client.h"
#include "modbus/frame_ring.h"

namespace linktest {
namespace {

using namespace std::chrono_literals;
using modbus::FrameKind;
using modbus::waitFor;

bool waitUntilTrue(const std::function<bool()>& ok) {
  for (int i = 0; i < 200 && !ok(); ++i) std::this_thread::sleep_for(5ms);
  return ok();
}

class FrameRingLink : public LinkTest {
 protected:
  void SetUp() override {
    modbus::FrameRing::setBudget(4096);
    peer = std::make_unique<RawPeer>(port(), "13800000001");
    conn = acceptUnit();
    ASSERT_EQ(peer->read(2), (Bytes{'O', 'K'}));
  }
  void TearDown() override { modbus::FrameRing::setBudget(1024); }
  std::unique_ptr<RawPeer> peer;
  std::shared_ptr<modbus::UnitConnection> conn;
};

TEST_F(FrameRingLink, RequestsAnswersFailuresAndStaleBytesInOrder) {
  auto h = handler(conn, 1, 300ms);
  h->QuietGuard = 50ms;
  ASSERT_EQ(h->Logger, nullptr);  // the process-wide trace is off
  const Bytes request = withCrc({0x01, 0x03, 0x00, 0x00, 0x00, 0x01});
  const Bytes answer = withCrc({0x01, 0x03, 0x02, 0x00, 0x2A});

  auto first = std::async(std::launch::async, [&] { return waitFor(conn, h->Send(request)); });
  EXPECT_EQ(peer->read(8), request);
  peer->write(answer);
  ASSERT_TRUE(first.get());

  // No answer: the exchange times out.
  auto second = std::async(std::launch::async, [&] { return waitFor(conn, h->Send(request)); });
  EXPECT_EQ(peer->read(8), request);
  EXPECT_FALSE(second.get());
  // Its late answer is discarded before the next request.
  peer->write(answer);
  std::this_thread::sleep_for(20ms);
  auto third = std::async(std::launch::async, [&] { return waitFor(conn, h->Send(request)); });
  EXPECT_EQ(peer->read(8), request);
  peer->write(answer);
  ASSERT_TRUE(third.get());

  const auto frames = conn->frames().since(0);
  std::vector<FrameKind> kinds;
  for (const auto& f : frames) kinds.push_back(f.kind);
  EXPECT_EQ(kinds, (std::vector<FrameKind>{FrameKind::Request, FrameKind::Answer, FrameKind::Request,
                                           FrameKind::Failure, FrameKind::Stale, FrameKind::Request,
                                           FrameKind::Answer}));
  ASSERT_EQ(frames.size(), 7u);
  EXPECT_EQ(frames[0].bytes, request);
  EXPECT_EQ(frames[1].bytes, answer);
  EXPECT_GT(frames[1].roundTripNs, 0);
  const std::string failure(frames[3].bytes.begin(), frames[3].bytes.end());
  EXPECT_NE(failure.find("i/o timeout"), std::string::npos) << failure;
  EXPECT_GE(frames[3].roundTripNs, std::chrono::nanoseconds(300ms).count());
  EXPECT_EQ(frames[4].bytes, answer);
  for (size_t i = 1; i < frames.size(); ++i) EXPECT_EQ(frames[i].seq, frames[i - 1].seq + 1);
}

// An answer the client's checks refuse is kept as received and followed by
// the refusal (no round trip of its own), so the console does not show it
// as answered.
TEST_F(FrameRingLink, ARefusedAnswerIsFollowedByItsRefusal) {
  auto h = handler(conn, 1, 300ms);
  h->QuietGuard = 20ms;
  auto client = modbus::NewClient(h);
  Bytes badCrc = withCrc({0x01, 0x03, 0x02, 0x00, 0x2A});
  badCrc.back() ^= 0xFF;
  auto pending = std::async(std::launch::async, [&] { return waitFor(conn, client->ReadHoldingRegisters(0, 1)); });
  peer->read(8);
  peer->write(badCrc);
  const modbus::Reply reply = pending.get();
  ASSERT_FALSE(reply.ok());
  ASSERT_TRUE(waitUntilTrue([&] { return conn->frames().since(0).size() >= 3; }));
  const auto frames = conn->frames().since(0);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[1].kind, FrameKind::Answer);
  EXPECT_EQ(frames[1].bytes, badCrc);
  EXPECT_EQ(frames[2].kind, FrameKind::Failure);
  EXPECT_EQ(std::string(frames[2].bytes.begin(), frames[2].bytes.end()), reply.error->text());
  EXPECT_EQ(frames[2].roundTripNs, -1);
}

}  // namespace
}  // namespace linktest
