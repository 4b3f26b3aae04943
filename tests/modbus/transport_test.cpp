// One exchange on a real loopback connection, with the unit's bytes timed
// by the test.
#include <gmock/gmock.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <future>
#include <regex>

#include "link_fixture.h"

namespace linktest {
namespace {

using namespace std::chrono_literals;
using modbus::waitFor;

const Bytes readTen = withCrc({0x01, 0x03, 0x00, 0x00, 0x00, 0x0A});

Bytes registersAnswer(uint8_t slave, uint8_t count, uint8_t fill) {
  Bytes f{slave, 0x03, static_cast<uint8_t>(count * 2)};
  for (int i = 0; i < count * 2; ++i) f.push_back(static_cast<uint8_t>(fill + i));
  return withCrc(f);
}

class Transport : public LinkTest {
 protected:
  void SetUp() override {
    peer = std::make_unique<RawPeer>(port(), "13800000001");
    conn = acceptUnit();
    ASSERT_EQ(peer->read(2), (Bytes{'O', 'K'}));
  }
  std::future<common::Result<Bytes>> sendAsync(std::shared_ptr<modbus::TCPRTUClientHandler> h, Bytes req) {
    return std::async(std::launch::async, [this, h, req] { return waitFor(conn, h->Send(req)); });
  }
  std::unique_ptr<RawPeer> peer;
  std::shared_ptr<modbus::UnitConnection> conn;
};

TEST_F(Transport, AnswerInTwoPiecesIsReturnedWhole) {
  auto h = handler(conn, 1, 2s);
  auto pending = sendAsync(h, readTen);
  EXPECT_EQ(peer->read(8), readTen);
  const Bytes answer = registersAnswer(1, 10, 0x10);
  ASSERT_EQ(answer.size(), 25u);
  peer->write(Bytes(answer.begin(), answer.begin() + 3));
  std::this_thread::sleep_for(50ms);
  peer->write(Bytes(answer.begin() + 3, answer.end()));
  auto got = pending.get();
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, answer);
}

TEST_F(Transport, ExceptionInFourPlusOneBytesIsReturnedAsFive) {
  auto h = handler(conn, 1, 2s);
  auto pending = sendAsync(h, readTen);
  peer->read(8);
  const Bytes exc = withCrc({0x01, 0x83, 0x02});
  peer->write(Bytes(exc.begin(), exc.begin() + 4));
  std::this_thread::sleep_for(50ms);
  peer->write(Bytes(exc.begin() + 4, exc.end()));
  auto got = pending.get();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, exc);
}

TEST_F(Transport, SilentUnitTimesOutAndFreesTheConnection) {
  auto h = handler(conn, 1, 200ms);
  const auto began = std::chrono::steady_clock::now();
  auto got = waitFor(conn, h->Send(readTen));
  const auto took = std::chrono::steady_clock::now() - began;
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "read tcp " + conn->localAddress() + "->" + conn->remoteAddress() + ": i/o timeout");
  EXPECT_EQ(modbus::linkFault(got.error()), modbus::LinkFault::Timeout);
  EXPECT_GE(took, 200ms);
  peer->read(8);

  // The connection still serves the next exchange.
  auto pending = sendAsync(h, readTen);
  peer->read(8);
  peer->write(registersAnswer(1, 10, 0));
  auto next = pending.get();
  ASSERT_TRUE(next) << next.error().text();
  EXPECT_EQ(next->size(), 25u);
}

TEST_F(Transport, SurplusInOneSegmentIsReturnedWholeAndFailsTheCrc) {
  auto h = handler(conn, 1, 2s);
  auto client = modbus::NewClient(h);
  auto pending = std::async(std::launch::async, [&] { return waitFor(conn, client->ReadHoldingRegisters(0, 10)); });
  peer->read(8);
  Bytes answer = registersAnswer(1, 10, 0);
  for (int i = 0; i < 5; ++i) answer.push_back(0xEE);
  peer->write(answer);
  auto reply = pending.get();
  ASSERT_FALSE(reply.ok());
  EXPECT_THAT(reply.error->text(), ::testing::StartsWith("modbus: response crc '"));

  // Sent raw, the 30 bytes come back as they are.
  auto raw = sendAsync(h, readTen);
  peer->read(8);
  peer->write(answer);
  auto got = raw.get();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), 30u);
}

TEST_F(Transport, PeerClosingGivesEndOfStreamErrors) {
  auto h = handler(conn, 1, 2s);
  auto pending = sendAsync(h, readTen);
  peer->read(8);
  peer->write(Bytes{0x01, 0x03});
  std::this_thread::sleep_for(20ms);
  peer->close();
  auto got = pending.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "unexpected EOF");
  EXPECT_EQ(modbus::linkFault(got.error()), modbus::LinkFault::Closed);
}

TEST_F(Transport, PeerClosingBeforeAnswerGivesEOF) {
  auto h = handler(conn, 1, 2s);
  auto pending = sendAsync(h, readTen);
  peer->read(8);
  peer->close();
  auto got = pending.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "EOF");
  EXPECT_EQ(modbus::linkFault(got.error()), modbus::LinkFault::Closed);
  // The unit is gone: its socket is closed at once (a unit that never comes
  // back would otherwise hold a descriptor for good) and further exchanges
  // fail without touching it.
  EXPECT_FALSE(conn->isOpen());
  auto again = waitFor(conn, handler(conn, 1, 2s)->Send(readTen));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "modbus: connection is closed");
}

// A late answer to a timed-out request must not be taken for the answer to
// the next request, even when both have the same function and length.
TEST_F(Transport, LateAnswerIsNeverReturnedForALaterRequest) {
  auto h = handler(conn, 1, 150ms);
  const Bytes first = withCrc({0x01, 0x03, 0x00, 0x00, 0x00, 0x01});
  const Bytes second = withCrc({0x01, 0x03, 0x00, 0x01, 0x00, 0x01});
  auto timedOut = waitFor(conn, h->Send(first));
  ASSERT_FALSE(timedOut);
  peer->read(8);
  const Bytes lateAnswer = withCrc({0x01, 0x03, 0x02, 0x00, 0x6F});
  peer->write(lateAnswer);  // arrives while nobody waits for it
  std::this_thread::sleep_for(50ms);

  auto pending = sendAsync(h, second);
  EXPECT_EQ(peer->read(8), second);
  const Bytes rightAnswer = withCrc({0x01, 0x03, 0x02, 0x00, 0xDE});
  peer->write(rightAnswer);
  auto got = pending.get();
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, rightAnswer);
}

// The late answer arrives just after the time-out, while the next request
// (same function, same answer length) would already be out: the next
// request waits for the link to go quiet, so the late bytes are discarded
// instead of being taken for its answer.
TEST_F(Transport, AnswerArrivingJustAfterTheTimeOutIsNotTakenForTheNextRequest) {
  auto h = handler(conn, 1, 150ms);
  h->QuietGuard = 150ms;
  const Bytes first = withCrc({0x01, 0x03, 0x00, 0x00, 0x00, 0x01});
  const Bytes second = withCrc({0x01, 0x03, 0x00, 0x01, 0x00, 0x01});
  auto timedOut = sendAsync(h, first);
  EXPECT_EQ(peer->read(8), first);
  ASSERT_FALSE(timedOut.get());
  auto pending = sendAsync(h, second);
  std::this_thread::sleep_for(40ms);
  peer->write(withCrc({0x01, 0x03, 0x02, 0x00, 0x6F}));  // the first request's answer, late
  EXPECT_EQ(peer->read(8), second);
  const Bytes rightAnswer = withCrc({0x01, 0x03, 0x02, 0x00, 0xDE});
  peer->write(rightAnswer);
  auto got = pending.get();
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, rightAnswer);
}

// A well-formed answer that nobody asked for, arriving while the link is
// idle after clean exchanges, is discarded before the next request.
TEST_F(Transport, UnaskedAnswerOnAnIdleLinkIsDiscarded) {
  auto h = handler(conn, 1, 1s);
  const Bytes request = withCrc({0x01, 0x03, 0x00, 0x05, 0x00, 0x01});
  auto clean = sendAsync(h, request);
  EXPECT_EQ(peer->read(8), request);
  peer->write(withCrc({0x01, 0x03, 0x02, 0x00, 0x01}));
  ASSERT_TRUE(clean.get());

  peer->write(withCrc({0x01, 0x03, 0x02, 0x00, 0x6F}));
  std::this_thread::sleep_for(50ms);
  auto pending = sendAsync(h, request);
  EXPECT_EQ(peer->read(8), request);
  const Bytes rightAnswer = withCrc({0x01, 0x03, 0x02, 0x00, 0xDE});
  peer->write(rightAnswer);
  auto got = pending.get();
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, rightAnswer);
}

TEST_F(Transport, TraceLinesShowBothFrames) {
  TraceCapture trace;
  auto h = handler(conn, 1, 2s);
  h->Logger = trace.logger;
  auto pending = sendAsync(h, withCrc({0x01, 0x03, 0x00, 0x00, 0x00, 0x01}));
  peer->read(8);
  peer->write(registersAnswer(1, 1, 0x12));
  ASSERT_TRUE(pending.get());
  const std::string text = trace.text();
  const std::regex layout(
      "test: \\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} modbus: sending 01 03 00 00 00 01 84 0a\n"
      "test: \\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} modbus: received 01 03 02 12 13 [0-9a-f]{2} [0-9a-f]{2}\n");
  EXPECT_TRUE(std::regex_match(text, layout)) << text;
}

// One exchange at a time per link: a second one started while the first
// waits for its answer is refused, from the connection's strand and from
// another executor alike, and the first still gets its answer.
TEST_F(Transport, ASecondExchangeWhileOneIsInFlightIsRefused) {
  struct Path {
    const char* name;
    bool onStrand;
  };
  for (const Path path : {Path{"strand", true}, Path{"elsewhere", false}}) {
    SCOPED_TRACE(path.name);
    auto h = handler(conn, 1, 2s);
    auto first = sendAsync(h, readTen);
    ASSERT_EQ(peer->read(8), readTen);
    common::Result<Bytes> second = Bytes{};
    if (path.onStrand) {
      second = waitFor(conn, h->Send(readTen));
    } else {
      auto done = asio::co_spawn(conn->strand().get_inner_executor(), h->Send(readTen), asio::use_future);
      second = done.get();
    }
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().text(), "modbus: another exchange is in progress on this link");
    const Bytes answer = registersAnswer(1, 10, 0x20);
    peer->write(answer);
    auto got = first.get();
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, answer);
  }
}

TEST_F(Transport, CloseEndsTheConnectionForEveryHandler) {
  auto h = handler(conn, 1, 2s);
  auto other = handler(conn, 2, 2s);
  auto closed = waitFor(conn, h->Close());
  EXPECT_TRUE(closed);
  EXPECT_FALSE(conn->isOpen());
  EXPECT_TRUE(waitFor(conn, h->Close()));  // nothing left to close
  auto a = waitFor(conn, h->Send(readTen));
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().text(), "modbus: connection is closed");
  auto b = waitFor(conn, other->Send(readTen));
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().text(), "modbus: connection is closed");
}

// Our own close may reach the pending read as a cancellation or, racing
// it, as the end of the stream; either way the text is the same.
TEST_F(Transport, ConnectionClosedFromElsewhereFailsAPendingExchange) {
  for (int round = 0; round < 20; ++round) {
    if (round > 0) {
      peer = std::make_unique<RawPeer>(port(), "13800000001");
      conn = acceptUnit();
      ASSERT_EQ(peer->read(2), (Bytes{'O', 'K'}));
    }
    auto h = handler(conn, 1, 0ms);  // no time limit: only the close can end it
    auto pending = sendAsync(h, readTen);
    ASSERT_EQ(peer->read(8), readTen);
    conn->close();
    auto got = pending.get();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(),
              "read tcp " + conn->localAddress() + "->" + conn->remoteAddress() + ": use of closed network connection");
  }
}

// The quiet guard grows with the link: a connection whose answers take
// 300 ms waits 600 ms of quiet after a failure even with a 100 ms setting,
// so an answer 400 ms past its time-out is discarded, not taken for the
// next request's.
TEST_F(Transport, QuietGuardCoversTwiceTheSlowestRecentAnswer) {
  auto h = handler(conn, 1, 1s);
  h->QuietGuard = 100ms;
  const Bytes first = withCrc({0x01, 0x03, 0x00, 0x00, 0x00, 0x01});
  const Bytes second = withCrc({0x01, 0x03, 0x00, 0x01, 0x00, 0x01});
  auto slow = sendAsync(h, first);
  peer->read(8);
  std::this_thread::sleep_for(300ms);
  peer->write(withCrc({0x01, 0x03, 0x02, 0x00, 0x01}));
  ASSERT_TRUE(slow.get());

  const auto sent = std::chrono::steady_clock::now();
  auto timedOut = sendAsync(h, second);
  EXPECT_EQ(peer->read(8), second);
  ASSERT_FALSE(timedOut.get());
  auto pending = sendAsync(h, first);
  std::this_thread::sleep_until(sent + 1400ms);
  peer->write(withCrc({0x01, 0x03, 0x02, 0x00, 0x6F}));  // the timed-out request's answer
  EXPECT_EQ(peer->read(8), first);
  const Bytes rightAnswer = withCrc({0x01, 0x03, 0x02, 0x00, 0xDE});
  peer->write(rightAnswer);
  auto got = pending.get();
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, rightAnswer);
}

// Bytes that arrive while the link is waited out after a failure raise the
// guard to twice their lateness: an answer 400 ms late once, a later one
// 600 ms late is waited out too with a 500 ms setting.
TEST_F(Transport, LateBytesWaitedOutRaiseTheQuietGuard) {
  auto h = handler(conn, 1, 2s);
  h->QuietGuard = 500ms;
  const Bytes first = withCrc({0x01, 0x03, 0x00, 0x00, 0x00, 0x01});
  const Bytes second = withCrc({0x01, 0x03, 0x00, 0x01, 0x00, 0x01});
  const Bytes lateAnswer = withCrc({0x01, 0x03, 0x02, 0x00, 0x6F});
  const Bytes rightAnswer = withCrc({0x01, 0x03, 0x02, 0x00, 0xDE});
  for (const auto lateness : {400ms, 600ms}) {
    auto timedOut = sendAsync(h, first);
    EXPECT_EQ(peer->read(8), first);
    ASSERT_FALSE(timedOut.get());
    const auto failedAt = std::chrono::steady_clock::now();
    auto pending = sendAsync(h, second);
    std::this_thread::sleep_until(failedAt + lateness);
    peer->write(lateAnswer);
    EXPECT_EQ(peer->read(8), second);
    peer->write(rightAnswer);
    auto got = pending.get();
    ASSERT_TRUE(got) << lateness.count() << " ms: " << got.error().text();
    EXPECT_EQ(*got, rightAnswer) << lateness.count() << " ms";
  }
}

}  // namespace
}  // namespace linktest
