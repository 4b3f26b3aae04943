/*
 * Checks how control messages are sealed, opened and read, with no broker involved. A test builds
 * an envelope, seals it with a key and opens the text with a key and a time of its choosing, so
 * lateness needs no waiting. open reports a refusal for a bad MAC, version or deadline; the body
 * readers come after it and can fail separately.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "services/cluster/protocol.h"

namespace {

using namespace std::chrono_literals;
namespace protocol = cluster::protocol;
using protocol::Refusal;
using SysClock = std::chrono::system_clock;

// The fields differ from one another, so a mix-up between sender and receiver or between the two
// boots would show. The command ends in 0xff, which no UTF-8 text contains.
protocol::Envelope commandMessage(SysClock::time_point deadline) {
  protocol::Envelope env;
  env.kind = std::string(protocol::kind::command);
  env.from = "a";
  env.boot = "0011";
  env.seq = 7;
  env.deadline = protocol::unixMillis(deadline);
  env.to = "b";
  env.toBoot = "2233";
  env.body = protocol::toBody(protocol::CommandBody{
      "0011-7", "13800000001", 5, "table1", "dev1", "sn", {'{', '"', 'a', '"', ':', '1', '}', 0xff}});
  return env;
}

TEST(ClusterProtocol, SealedMessageOpensToTheSameContent) {
  const auto now = SysClock::now();
  auto sealed = protocol::seal(commandMessage(now + 5s), "key");
  ASSERT_TRUE(sealed);
  auto opened = protocol::open(*sealed, "key", now);
  ASSERT_EQ(opened.refusal, Refusal::none) << opened.why;
  const auto& env = opened.envelope;
  EXPECT_EQ(env.kind, "command");
  EXPECT_EQ(env.from, "a");
  EXPECT_EQ(env.boot, "0011");
  EXPECT_EQ(env.seq, 7u);
  EXPECT_EQ(env.to, "b");
  EXPECT_EQ(env.toBoot, "2233");
  auto body = protocol::readCommand(env);
  ASSERT_TRUE(body) << body.error().text();
  EXPECT_EQ(body->id, "0011-7");
  EXPECT_EQ(body->phone, "13800000001");
  EXPECT_EQ(body->epoch, 5u);
  EXPECT_EQ(body->device, "dev1");
  // The command's bytes come back exactly, a byte that is no UTF-8 too.
  EXPECT_EQ(body->command, (std::vector<uint8_t>{'{', '"', 'a', '"', ':', '1', '}', 0xff}));
}

TEST(ClusterProtocol, AnswerKeepsTheOwnersValueAndText) {
  protocol::Envelope env;
  env.kind = "answer";
  env.body = protocol::toBody(protocol::AnswerBody{"x", 400, nlohmann::json{{"n", 1.5}}, "写入失败<&>"});
  // The envelope is given no deadline, so it is opened at the clock's epoch and not at the present
  // time.
  auto opened = protocol::open(*protocol::seal(env, "k"), "k", SysClock::time_point{});
  ASSERT_EQ(opened.refusal, Refusal::none) << opened.why;
  auto body = protocol::readAnswer(opened.envelope);
  ASSERT_TRUE(body);
  EXPECT_EQ(body->code, 400);
  EXPECT_EQ(body->value, (nlohmann::json{{"n", 1.5}}));
  EXPECT_EQ(body->text, "写入失败<&>");
}

// Each fault on its own, against a message that is sound otherwise.
TEST(ClusterProtocol, RefusesWhatIsNotSoundAndSaysWhy) {
  const auto now = SysClock::now();
  const std::string good = *protocol::seal(commandMessage(now + 5s), "key");
  // The last newline divides the document from its MAC; the cases below cut or alter one side of
  // it.
  const auto cut = good.rfind('\n');
  std::string tamperedDoc = good;
  tamperedDoc[good.find("13800000001")] = '2';
  std::string tamperedMac = good;
  // Picks a digit that differs from the present one, so the MAC is changed whatever it ended in.
  tamperedMac.back() = tamperedMac.back() == '0' ? '1' : '0';
  std::string upperMac = good.substr(0, cut + 1);
  for (char c : good.substr(cut + 1)) upperMac += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The version is set before sealing, so the MAC is right and only the version can be refused.
  auto withVersion = [&](int64_t v) {
    auto env = commandMessage(now + 5s);
    env.version = v;
    return *protocol::seal(env, "key");
  };
  // Takes raw milliseconds because the extreme values do not fit a time point. With INT64_MAX,
  // adding the skew allowance must not overflow and make the message late.
  auto withDeadline = [&](int64_t ms) {
    auto env = commandMessage(now);
    env.deadline = ms;
    return *protocol::seal(env, "key");
  };
  struct Case {
    const char* what;
    std::string payload;
    std::string key;
    SysClock::time_point now;
    Refusal expected;
  };
  // Deadlines are whole milliseconds, so the two boundary cases stand 10 ms to either side of the
  // limit.
  const Case cases[] = {
      {"sound", good, "key", now, Refusal::none},
      {"wrong key", good, "other", now, Refusal::key},
      {"empty key against a keyed message", good, "", now, Refusal::key},
      {"tampered document", tamperedDoc, "key", now, Refusal::key},
      {"tampered MAC", tamperedMac, "key", now, Refusal::key},
      {"MAC in upper case", upperMac, "key", now, Refusal::key},
      {"MAC cut short", good.substr(0, good.size() - 1), "key", now, Refusal::key},
      {"no MAC", good.substr(0, cut), "key", now, Refusal::key},
      {"empty payload", "", "key", now, Refusal::key},
      {"version 2", withVersion(2), "key", now, Refusal::version},
      {"version 0", withVersion(0), "key", now, Refusal::version},
      // The deadline is now + 5 s; the skew allowance is added to it.
      {"at the deadline plus the skew", good, "key", now + 5s + protocol::kClockSkew - 10ms, Refusal::none},
      {"past the deadline plus the skew", good, "key", now + 5s + protocol::kClockSkew + 10ms, Refusal::late},
      {"a deadline far past any clock", withDeadline(INT64_MAX), "key", now, Refusal::none},
      {"a deadline before 1970", withDeadline(INT64_MIN), "key", now, Refusal::late},
  };
  for (const auto& c : cases) {
    auto opened = protocol::open(c.payload, c.key, c.now);
    EXPECT_EQ(opened.refusal, c.expected) << c.what << ": " << opened.why;
  }
}

// A right MAC vouches for the sender's key, not for the body's shape. Here the phone is a number
// and the epoch a string: open accepts the message and readPhoneEpoch must return an error.
TEST(ClusterProtocol, AuthenticatedDocumentOfTheWrongShapeIsRefused) {
  const std::string key = "key";
  protocol::Envelope env;
  env.kind = "registered";
  env.deadline = protocol::unixMillis(SysClock::now() + 5s);
  env.body = nlohmann::json{{"phone", 12}, {"epoch", "x"}};
  auto opened = protocol::open(*protocol::seal(env, key), key, SysClock::now());
  ASSERT_EQ(opened.refusal, Refusal::none);
  EXPECT_FALSE(protocol::readPhoneEpoch(opened.envelope));
}

}  // namespace
