// Two or three members in one process on a real broker of each kind.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "members.h"
#include "mock_cluster.h"
#include "mosquitto.h"
#include "process.h"
#include "rabbitmq.h"
#include "services/cluster/channel.h"
#include "services/cluster/protocol.h"

namespace {

using namespace std::chrono_literals;
using clustertest::joinMember;
using clustertest::knowsOwner;
using clustertest::seesMember;
using clustertest::settingsFor;
using clustertest::TestMember;
namespace protocol = cluster::protocol;

// Picks the broker a test runs on; brokerConfig turns it into a running server, kindName into the
// last part of the test's name.
enum class Kind { mqtt, rabbit, kafka };

// The result becomes part of a gtest name, so it may hold only letters, digits and underscores.
// The empty return after the switch is reached only by a value outside the enum.
std::string kindName(const testing::TestParamInfo<Kind>& info) {
  switch (info.param) {
    case Kind::mqtt:
      return "Mqtt";
    case Kind::rabbit:
      return "Rabbit";
    case Kind::kafka:
      return "Kafka";
  }
  return "";
}

// One broker of each kind for the whole program.
mq::Config brokerConfig(Kind kind) {
  // Calls for one kind give the same broker address, which is how members joined by separate calls
  // meet. The Mosquitto and Kafka brokers are function-local statics: started by the first call
  // for their kind and kept until the program ends.
  mq::Config cfg;
  switch (kind) {
    case Kind::mqtt: {
      static testsupport::Mosquitto broker;
      cfg.Type = "mqtt";
      cfg.MQTT.Host = broker.host();
      cfg.MQTT.Port = broker.port();
      cfg.MQTT.Username = "";
      break;
    }
    case Kind::rabbit: {
      auto& broker = testsupport::RabbitMQServer::shared();
      cfg.Type = "rabbit";
      cfg.Rabbit.Host = broker.host();
      cfg.Rabbit.Port = broker.port();
      cfg.Rabbit.Username = testsupport::RabbitMQServer::user();
      cfg.Rabbit.Password = testsupport::RabbitMQServer::password();
      cfg.Rabbit.VHost = "/";
      // The platform's own exchange and queue: the control channel must not use them.
      cfg.Rabbit.Exchange = "platform";
      cfg.Rabbit.Queue = "platform-queue";
      break;
    }
    case Kind::kafka: {
      static kafkatest::MockCluster broker;
      cfg.Type = "kafka";
      cfg.Kafka.Brokers = {broker.bootstraps()};
      cfg.Kafka.GroupID = "platform";
      break;
    }
  }
  return cfg;
}

// Each TEST_P below runs once per broker kind. Members are locals of the test body, so they are
// destroyed at its end, in reverse order of joining, while the broker lives on for the next test.
class ClusterChannel : public testing::TestWithParam<Kind> {
 protected:
  // A cluster name of the test's own, so tests never hear each other.
  std::string name() const {
    // For a parameterised test both names contain a slash, which cluster names may not:
    // "Mqtt/ClusterChannel" and "LateJoinerLearnsTheHeldPhones/Mqtt" give
    // "Mqtt.ClusterChannel.LateJoinerLearnsTheHeldPhones.Mqtt".
    const auto* info = testing::UnitTest::GetInstance()->current_test_info();
    std::string n = std::string(info->test_suite_name()) + "." + info->name();
    for (char& c : n)
      if (c == '/') c = '.';
    return n;
  }
  // A failed join is recorded as a test failure with its text and comes back as null, so a test
  // must assert on the pointer before using it.
  std::unique_ptr<TestMember> member(const std::string& instance) {
    auto m = joinMember(settingsFor(name(), instance), brokerConfig(GetParam()));
    EXPECT_TRUE(m) << (m ? "" : m.error().text());
    return m ? std::move(*m) : nullptr;
  }
  // The longest a waitFor may take, not a fixed pause. It has to stay well above the 1500 ms
  // member timeout from settingsFor, or the test that waits for a silent member to expire would
  // fail.
  static constexpr auto kSettle = 10s;
};

// One phone logs in at a and then at b. The later login has the greater epoch, so a is told to
// retire its own and both tables end up naming b.
TEST_P(ClusterChannel, RegistrationElsewhereRetiresTheEarlierOne) {
  auto a = member("a");
  auto b = member("b");
  ASSERT_TRUE(a && b);
  // Both directions are waited for, since a seeing b does not tell whether b sees a.
  ASSERT_TRUE(
      testsupport::waitFor([&] { return seesMember(*a->cluster, "b") && seesMember(*b->cluster, "a"); }, kSettle));

  const uint64_t first = a->login("13800000001");
  ASSERT_TRUE(testsupport::waitFor([&] { return knowsOwner(*b->cluster, "13800000001", "a"); }, kSettle));
  // No wait here: a made the registration itself, so its own table must already have it.
  EXPECT_TRUE(knowsOwner(*a->cluster, "13800000001", "a"));

  const uint64_t second = b->login("13800000001");
  EXPECT_GT(second, first);
  ASSERT_TRUE(testsupport::waitFor([&] { return !a->local.retired().empty(); }, kSettle));
  // Exactly one retirement, with the epoch a was given and not b's: the epoch tells a which of its
  // connections is meant.
  EXPECT_EQ(a->local.retired(), (std::vector<std::pair<std::string, uint64_t>>{{"13800000001", first}}));
  EXPECT_TRUE(knowsOwner(*a->cluster, "13800000001", "b"));
  EXPECT_TRUE(b->local.retired().empty());
  EXPECT_EQ(a->cluster->figures().retired, 1u);

  // A's session ends and it says so: the stale drop leaves B's registration.
  a->cluster->dropped("13800000001", first);
  // A further login at b, waited for at a, gives both tables something newer than the drop before
  // they are checked again.
  const uint64_t third = b->login("13800000002");
  ASSERT_TRUE(testsupport::waitFor([&] { return knowsOwner(*a->cluster, "13800000002", "b"); }, kSettle));
  // Epochs grow from one login to the next at a member even when the phones differ.
  EXPECT_GT(third, second);
  EXPECT_TRUE(knowsOwner(*b->cluster, "13800000001", "b"));
  EXPECT_TRUE(knowsOwner(*a->cluster, "13800000001", "b"));
}

// The commands travel from a to b and the answers back. RecordingLocal decides the outcome by the
// device id alone, so the test can predict code, value and text.
TEST_P(ClusterChannel, ForwardedCommandIsCarriedOutOnceByTheOwnerAndAnsweredUnchanged) {
  auto a = member("a");
  auto b = member("b");
  ASSERT_TRUE(a && b);
  const uint64_t epoch = b->login("13800000003");
  ASSERT_TRUE(testsupport::waitFor([&] { return knowsOwner(*a->cluster, "13800000003", "b"); }, kSettle));
  // ownerOf returns an optional; the wait above has just shown that it holds b.
  auto owner = *a->cluster->ownerOf("13800000003");
  // The epoch a learned over the broker is the very one b's login returned. forward is given it
  // along with the instance name.
  EXPECT_EQ(owner.epoch, epoch);

  entity::Command ok{"table1", "ok-dev", "sn-1", {'{', '}'}};
  auto answer = a->cluster->forward(owner, "13800000003", ok, cluster::Clock::now() + 5s);
  EXPECT_EQ(answer.code, 200) << answer.text;
  EXPECT_EQ(answer.value, (driver::Value{{"device", "ok-dev"}, {"serialNo", "sn-1"}}));

  // An id without the "ok-" prefix makes b's RecordingLocal answer 400 with a text naming the
  // device. That text must reach a as it is, without the wording forward uses for its own
  // failures.
  entity::Command bad{"table1", "bad-dev", "sn-2", {'[', ']'}};
  answer = a->cluster->forward(owner, "13800000003", bad, cluster::Clock::now() + 5s);
  EXPECT_EQ(answer.code, 400);
  EXPECT_EQ(answer.text, "设备bad-dev写入失败");

  EXPECT_EQ(b->local.carriedOut(), (std::vector<entity::Command>{ok, bad}));
  EXPECT_TRUE(a->local.carriedOut().empty());
  // The command answered with 400 counts too: it was forwarded and answered, so both figures are
  // 2.
  EXPECT_EQ(a->cluster->figures().forwarded, 2u);
  EXPECT_EQ(b->cluster->figures().carriedOut, 2u);
}

// The sender's table was behind: the phone had moved on from the owner it
// named. The old owner writes nothing and says it has no such connection.
TEST_P(ClusterChannel, CommandForARegistrationThatMovedOnIsNotCarriedOut) {
  auto a = member("a");
  auto b = member("b");
  auto c = member("c");
  ASSERT_TRUE(a && b && c);
  // This epoch goes stale when c logs the same phone in, and is used below to play the sender that
  // is behind.
  const uint64_t first = b->login("13800000060");
  ASSERT_TRUE(testsupport::waitFor([&] { return knowsOwner(*c->cluster, "13800000060", "b"); }, kSettle));
  c->login("13800000060");
  // b is the one that must refuse, so the command is sent only once b itself knows that the phone
  // is now c's.
  ASSERT_TRUE(testsupport::waitFor([&] { return knowsOwner(*b->cluster, "13800000060", "c"); }, kSettle));
  // The owner is written by hand because a's own table may already name c. With b and the old
  // epoch, the command surely goes to the former owner.
  auto answer = a->cluster->forward(cluster::Owner{"b", first}, "13800000060",
                                    entity::Command{"t", "ok-dev", "sn", {'{', '}'}}, cluster::Clock::now() + 5s);
  EXPECT_EQ(answer.code, 400);
  EXPECT_EQ(answer.text, "写入指令时未找到手机号13800000060对应的连接！");
  EXPECT_TRUE(b->local.carriedOut().empty());
  // b does not pass the command on to the new owner either; the sender gets the refusal and c sees
  // nothing.
  EXPECT_TRUE(c->local.carriedOut().empty());
}

// No member called "gone" ever joins, so nothing can answer and only the 400 ms deadline ends the
// call. The failure comes back as an ordinary answer with code 400, its text naming the instance
// and the timeout.
TEST_P(ClusterChannel, ForwardToAMemberThatNeverAnswersFailsAtItsDeadline) {
  auto a = member("a");
  ASSERT_TRUE(a);
  entity::Command cmd{"table1", "ok-dev", "sn-1", {'{', '}'}};
  auto answer = a->cluster->forward(cluster::Owner{"gone", 4}, "13800000004", cmd, cluster::Clock::now() + 400ms);
  EXPECT_EQ(answer.code, 400);
  EXPECT_EQ(answer.text, "转发指令到实例gone失败:等待应答超时");
  EXPECT_EQ(a->cluster->figures().forwardFailed, 1u);
}

TEST_P(ClusterChannel, SecondLiveStartOfOneInstanceNameFails) {
  auto a = member("a");
  ASSERT_TRUE(a);
  // Calls cluster::join directly because member() would record the expected refusal as a test
  // failure. The local is declared before the result, so it outlives whatever the join returns.
  clustertest::RecordingLocal local;
  auto again = cluster::join(settingsFor(name(), "a"), brokerConfig(GetParam()), local);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "集群" + name() + "中已有同名实例a在运行");
  // The first start goes on as it was.
  auto b = member("b");
  ASSERT_TRUE(b);
  // The refused start must not have disturbed the running one: a can still register a phone and a
  // new member still learns of it.
  a->login("13800000005");
  EXPECT_TRUE(testsupport::waitFor([&] { return knowsOwner(*b->cluster, "13800000005", "a"); }, kSettle));
}

TEST_P(ClusterChannel, LateJoinerLearnsTheHeldPhones) {
  auto a = member("a");
  ASSERT_TRUE(a);
  // The login comes before c exists, so c cannot have heard it announced. It can learn the phone
  // only from what a tells it after joining.
  a->login("13800000006");
  auto c = member("c");
  ASSERT_TRUE(c);
  EXPECT_TRUE(testsupport::waitFor([&] { return knowsOwner(*c->cluster, "13800000006", "a"); }, kSettle));
}

TEST_P(ClusterChannel, LeaveTakesTheMembersPhonesAtOnce) {
  auto a = member("a");
  auto b = member("b");
  ASSERT_TRUE(a && b);
  b->login("13800000007");
  ASSERT_TRUE(testsupport::waitFor([&] { return knowsOwner(*a->cluster, "13800000007", "b"); }, kSettle));
  // leave() is called while the member object still exists, unlike the next test, which destroys
  // it without a leave. Phone and member must both be gone from a's view in the same check.
  b->cluster->leave();
  EXPECT_TRUE(testsupport::waitFor([&] { return !a->cluster->ownerOf("13800000007") && !seesMember(*a->cluster, "b"); },
                                   kSettle));
}

TEST_P(ClusterChannel, MemberGoneWithoutLeaveTimesOut) {
  auto a = member("a");
  auto b = member("b");
  ASSERT_TRUE(a && b);
  b->login("13800000008");
  ASSERT_TRUE(testsupport::waitFor([&] { return knowsOwner(*a->cluster, "13800000008", "b"); }, kSettle));
  // Destroys the cluster without calling leave(), so a gets no goodbye and has only the missing
  // heartbeats to go by.
  b.reset();
  // Still owned until the timeout, gone after it.
  EXPECT_TRUE(knowsOwner(*a->cluster, "13800000008", "b"));
  // The member timeout is 1500 ms, so this wait of up to 10 s leaves ample room for it to run out.
  // The phone must go together with its member.
  EXPECT_TRUE(testsupport::waitFor([&] { return !a->cluster->ownerOf("13800000008") && !seesMember(*a->cluster, "b"); },
                                   kSettle));
}

// Forged or stale messages published on the control topic by an outsider:
// each is dropped, counted under its reason, and changes nothing.
TEST_P(ClusterChannel, ForgedAndStaleMessagesAreDroppedAndCounted) {
  auto a = member("a");
  ASSERT_TRUE(a);
  // A bare channel under the same prefix and cluster name reaches the members' control topic
  // without joining. Its receive callback ignores what it hears, since this test only sends.
  auto intruder = cluster::Channel::open(brokerConfig(GetParam()),
                                         cluster::ChannelAddress{"ravik-cluster", name(), "intruder", "0"},
                                         [](std::string_view) {});
  ASSERT_TRUE(intruder) << intruder.error().text();

  // Builds a registration that is sound unless an argument makes it otherwise. `life` counts from
  // now, so a negative one puts the deadline in the past.
  auto registration = [](const std::string& phone, int64_t version, std::chrono::milliseconds life) {
    protocol::Envelope env;
    env.version = version;
    env.kind = "registered";
    env.from = "intruder";
    env.boot = "0";
    env.deadline = protocol::unixMillis(std::chrono::system_clock::now() + life);
    env.body = protocol::toBody(protocol::PhoneEpoch{phone, 1000});
    return env;
  };
  auto sealed = [](const protocol::Envelope& env, const std::string& key) { return *protocol::seal(env, key); };
  struct Case {
    std::string what;
    std::string payload;
    // A pointer to member lets each case name the figure it must raise, so one loop can check them
    // all.
    uint64_t cluster::Figures::*counter;
  };
  std::string tampered = sealed(registration("13800000010", 1, 5s), "shared-key");
  // Changes the phone's first digit after sealing, from 13800000010 to 23800000010. The document
  // still parses, but the MAC no longer fits it.
  tampered[tampered.find("13800000010")] = '2';
  std::string unsealed = sealed(registration("13800000011", 1, 5s), "shared-key");
  // The MAC follows the last newline of a sealed message, so cutting there leaves the document
  // alone.
  unsealed.resize(unsealed.rfind('\n'));
  // Each case has its own phone, so one that got through could be told from the rest. The late one
  // is dated one second beyond the clock skew, since a deadline only just past would still be
  // accepted.
  const Case cases[] = {
      {"wrong key", sealed(registration("13800000012", 1, 5s), "other-key"), &cluster::Figures::rejectedKey},
      {"tampered byte", tampered, &cluster::Figures::rejectedKey},
      {"no MAC", unsealed, &cluster::Figures::rejectedKey},
      {"unknown version", sealed(registration("13800000013", 2, 5s), "shared-key"), &cluster::Figures::rejectedVersion},
      {"past deadline", sealed(registration("13800000014", 1, -protocol::kClockSkew - 1s), "shared-key"),
       &cluster::Figures::rejectedLate},
  };
  for (const auto& c : cases) {
    // Three cases raise the same figure, so each is compared with a fresh reading. Waiting for
    // exactly one more before the next publish keeps the cases from being mixed up.
    const auto before = a->cluster->figures();
    ASSERT_TRUE((*intruder)->publish("", c.payload, cluster::Clock::now() + 3s)) << c.what;
    EXPECT_TRUE(
        testsupport::waitFor([&] { return a->cluster->figures().*c.counter == before.*c.counter + 1; }, kSettle))
        << c.what;
  }
  // The one sound message, sent last, is taken: the ones before it were
  // dropped, not merely slow.
  ASSERT_TRUE(
      (*intruder)->publish("", sealed(registration("13800000015", 1, 5s), "shared-key"), cluster::Clock::now() + 3s));
  // The sender never joined, yet its registration is taken: a valid seal, a known version and a
  // deadline in time are enough. This also shows that the earlier refusals were not due to who
  // sent them.
  ASSERT_TRUE(testsupport::waitFor([&] { return knowsOwner(*a->cluster, "13800000015", "intruder"); }, kSettle));
  for (const char* phone : {"13800000010", "13800000011", "13800000012", "13800000013", "13800000014", "13800000020"})
    EXPECT_FALSE(a->cluster->ownerOf(phone)) << phone;
}

TEST_P(ClusterChannel, MembersListShowsEachMembersUnitsAndDocument) {
  auto a = member("a");
  auto b = member("b");
  ASSERT_TRUE(a && b);
  a->cluster->setDocument(3, "digest-a");
  b->cluster->setDocument(4, "digest-b");
  b->login("13800000050");
  b->login("13800000051");
  // Returns a copy of b's entry, or nothing while a has not heard of b, so the wait below can
  // simply try again.
  auto bAsSeenByA = [&]() -> std::optional<cluster::Member> {
    for (const auto& m : a->cluster->members())
      if (m.instance == "b") return m;
    return std::nullopt;
  };
  // Logins and document are set by separate calls at b, so a may see one before the other. The
  // wait ends only when a single entry shows both.
  ASSERT_TRUE(testsupport::waitFor(
      [&] {
        auto m = bAsSeenByA();
        return m && m->units == 2 && m->generation == 4;
      },
      kSettle));
  auto m = *bAsSeenByA();
  EXPECT_FALSE(m.self);
  EXPECT_EQ(m.documentDigest, "digest-b");
  // lastHeartbeat is wall-clock time, so it is compared with system_clock and not with
  // cluster::Clock.
  EXPECT_LE(std::chrono::system_clock::now() - m.lastHeartbeat, kSettle);
  auto all = a->cluster->members();
  // The list holds the asking member too, here in first place. Its units are 0 because both phones
  // logged in at b.
  ASSERT_EQ(all.size(), 2u);
  EXPECT_TRUE(all[0].self);
  EXPECT_EQ(all[0].instance, "a");
  EXPECT_EQ(all[0].generation, 3u);
  EXPECT_EQ(all[0].documentDigest, "digest-a");
  EXPECT_EQ(all[0].units, 0u);
}

// A member that holds the key and sends the same command twice (a copy
// delivered again): the owner carries it out once and answers both.
TEST_P(ClusterChannel, CopyOfAForwardedCommandIsCarriedOutOnce) {
  // Only b is a real member. The sender is a bare channel, because forward offers no way to send
  // the same message twice.
  auto b = member("b");
  ASSERT_TRUE(b);
  // The channel's callback fills the answers while the test reads them, so both sides lock. Mutex
  // and vector are declared before the channel and so are still there while it is being destroyed.
  std::mutex mu;
  std::vector<protocol::AnswerBody> answers;
  auto sender =
      cluster::Channel::open(brokerConfig(GetParam()), cluster::ChannelAddress{"ravik-cluster", name(), "x", "x0"},
                             [&](std::string_view payload) {
                               auto opened = protocol::open(payload, "shared-key", std::chrono::system_clock::now());
                               // The topic carries b's other messages as well; only answers that
                               // open under the shared key are collected.
                               if (opened.refusal != protocol::Refusal::none || opened.envelope.kind != "answer")
                                 return;
                               if (auto a = protocol::readAnswer(opened.envelope)) {
                                 std::lock_guard lk(mu);
                                 answers.push_back(*a);
                               }
                             });
  ASSERT_TRUE(sender) << sender.error().text();
  protocol::Envelope env;
  env.kind = "command";
  env.from = "x";
  env.boot = "x0";
  env.seq = 1;
  env.to = "b";
  // One sealed payload is sent again and again, so its deadline must outlast both waits below, of
  // up to 10 s each. If it expired, later copies would be refused as late.
  env.deadline = protocol::unixMillis(std::chrono::system_clock::now() + 20s);
  // b has no login for this phone and carries the command out all the same; it is refused when b
  // knows of a newer registration elsewhere. The id "x0-1" stays the same in all copies.
  env.body = protocol::toBody(protocol::CommandBody{"x0-1", "13800000030", 1, "table1", "ok-dev", "sn-9", {'{', '}'}});
  const std::string payload = *protocol::seal(env, "shared-key");
  auto answered = [&](size_t n) {
    return testsupport::waitFor(
        [&] {
          std::lock_guard lk(mu);
          return answers.size() >= n;
        },
        kSettle);
  };
  // Kafka: the sender's group reads only once it is assigned, so the first
  // answer may come before; it is sent until one comes back.
  ASSERT_TRUE(testsupport::waitFor(
      [&] {
        (void)(*sender)->publish("", payload, cluster::Clock::now() + 3s);
        // The pause comes before the lock, so the callback can store an answer in the meantime.
        std::this_thread::sleep_for(300ms);
        std::lock_guard lk(mu);
        return !answers.empty();
      },
      kSettle));
  const size_t before = [&] {
    std::lock_guard lk(mu);
    return answers.size();
  }();
  // By now b has surely carried the command out, so this copy is certain to be a repeat, and it
  // too must bring an answer.
  ASSERT_TRUE((*sender)->publish("", payload, cluster::Clock::now() + 3s));
  ASSERT_TRUE(answered(before + 1));
  // Holds however many copies the loop above had to send.
  EXPECT_EQ(b->local.carriedOut().size(), 1u);
  // Declared after the channel, so the lock is released before the channel is destroyed. A
  // callback still waiting for the mutex can then finish.
  std::lock_guard lk(mu);
  for (const auto& a : answers) {
    EXPECT_EQ(a.id, "x0-1");
    EXPECT_EQ(a.code, 200);
    EXPECT_EQ(a.value, (driver::Value{{"device", "ok-dev"}, {"serialNo", "sn-9"}}));
  }
}

// One instantiation per kind gives each broker its own name prefix, so a single kind can be picked
// with a gtest filter.
INSTANTIATE_TEST_SUITE_P(Mqtt, ClusterChannel, testing::Values(Kind::mqtt), kindName);
INSTANTIATE_TEST_SUITE_P(Rabbit, ClusterChannel, testing::Values(Kind::rabbit), kindName);
INSTANTIATE_TEST_SUITE_P(Kafka, ClusterChannel, testing::Values(Kind::kafka), kindName);

}  // namespace

namespace {

// The broker goes away between the registration and the command: the
// owner is still known, and the forward fails at once with the broker's
// reason, not at its deadline nor as an unknown phone.
TEST(ClusterChannelBrokerAway, ForwardFailsWithTheReasonWhileTheBrokerIsAway) {
  // A broker of this test's own: it gets stopped, and the one from brokerConfig must go on serving
  // the other tests.
  testsupport::Mosquitto broker;
  mq::Config cfg;
  cfg.Type = "mqtt";
  cfg.MQTT.Host = broker.host();
  cfg.MQTT.Port = broker.port();
  cfg.MQTT.Username = "";
  auto a = joinMember(settingsFor("away", "a"), cfg);
  auto b = joinMember(settingsFor("away", "b"), cfg);
  ASSERT_TRUE(a && b);
  (*b)->login("13800000040");
  ASSERT_TRUE(testsupport::waitFor([&] { return knowsOwner(*(*a)->cluster, "13800000040", "b"); }, 10s));
  // Taken while the broker is up, so the forward below has an owner and epoch that were really
  // announced.
  const auto owner = *(*a)->cluster->ownerOf("13800000040");
  broker.stop();
  // Past the member timeout: cut off itself, a does not time b out.
  std::this_thread::sleep_for(settingsFor("away", "a").memberTimeout * 2);
  // The sleep was 3 s, twice the 1500 ms timeout, so a connected member would have dropped b by
  // now.
  EXPECT_TRUE(knowsOwner(*(*a)->cluster, "13800000040", "b"));
  EXPECT_TRUE(seesMember(*(*a)->cluster, "b"));
  const auto started = cluster::Clock::now();
  auto answer = (*a)->cluster->forward(owner, "13800000040", entity::Command{"t", "ok-dev", "sn", {'{', '}'}},
                                       cluster::Clock::now() + 30s);
  EXPECT_EQ(answer.code, 400);
  EXPECT_TRUE(answer.text.starts_with("转发指令到实例b失败:")) << answer.text;
  // The timeout wording from the deadline test must not appear: the reason has to be the broker's.
  EXPECT_EQ(answer.text.find("等待应答超时"), std::string::npos) << answer.text;
  // The deadline is 30 s away, so returning within 25 s shows that the call did not wait for it.
  EXPECT_LT(cluster::Clock::now() - started, 25s);
  EXPECT_TRUE((*b)->local.carriedOut().empty());
  EXPECT_EQ((*a)->cluster->figures().forwardFailed, 1u);
}

// The control channel's queues are its own, one per start, and go with
// their member; the platform's configured queue is never declared.
TEST(ClusterChannelRabbitQueues, EachStartHasAQueueThatGoesWithIt) {
  auto& broker = testsupport::RabbitMQServer::shared();
  auto queues = [&] {
    auto r = broker.ctl({"list_queues", "-q", "name"});
    return r.out;
  };
  {
    // The inner block ends both members' lives, so the check after it sees what they leave behind.
    auto a = joinMember(settingsFor("queues", "a"), brokerConfig(Kind::rabbit));
    auto b = joinMember(settingsFor("queues", "b"), brokerConfig(Kind::rabbit));
    ASSERT_TRUE(a && b);
    const std::string listed = queues();
    // Only the start of the name is compared, up to the dot after the instance, as the rest
    // differs from start to start.
    EXPECT_NE(listed.find("ravik-cluster.queues.a."), std::string::npos) << listed;
    EXPECT_NE(listed.find("ravik-cluster.queues.b."), std::string::npos) << listed;
    // brokerConfig does set this name as the configured queue, so its absence shows that the
    // channel ignores the setting.
    EXPECT_EQ(listed.find("platform-queue"), std::string::npos) << listed;
  }
  EXPECT_TRUE(testsupport::waitFor([&] { return queues().find("ravik-cluster.queues.") == std::string::npos; }, 10s))
      << queues();
}

}  // namespace

namespace {

// Names become topics, routing keys, queue and group names: a separator
// or wildcard in one would address something else. Refused before any
// connection is made.
TEST(ClusterJoinSettings, NamesThatWouldChangeTheAddressAreRefused) {
  // Complete enough to be accepted as a configuration, but with an address no test broker uses. A
  // join that tried to connect would fail with some other text than the expected one.
  mq::Config nowhere;
  nowhere.Type = "kafka";
  nowhere.Kafka.Brokers = {"127.0.0.1:1"};
  struct Case {
    const char* what;
    // A plain function pointer is enough, as the lambdas capture nothing. Each spoils one field of
    // otherwise valid settings, so the text can come only from that field.
    void (*change)(cluster::Settings&);
    const char* text;
  };
  const Case cases[] = {
      {"no name", [](cluster::Settings& s) { s.name.clear(); }, "cluster.name不能为空"},
      {"MQTT level in the instance", [](cluster::Settings& s) { s.instance = "a/b"; },
       "cluster.instance: a/b只能由字母、数字和-_.组成"},
      {"wildcard in the name", [](cluster::Settings& s) { s.name = "fleet+"; },
       "cluster.name: fleet+只能由字母、数字和-_.组成"},
      {"AMQP wildcard", [](cluster::Settings& s) { s.instance = "a*"; },
       "cluster.instance: a*只能由字母、数字和-_.组成"},
      {"levels in the prefix are MQTT's only", [](cluster::Settings& s) { s.topicPrefix = "acme/ravik"; },
       "cluster.topicPrefix: acme/ravik只能由字母、数字和-_.组成"},
      {"no key", [](cluster::Settings& s) { s.secret.clear(); }, "cluster.secretFile: 集群共享密钥为空"},
      {"timeout within one heartbeat", [](cluster::Settings& s) { s.memberTimeout = s.heartbeat; },
       "cluster.memberTimeout必须大于cluster.heartbeat"},
  };
  for (const auto& c : cases) {
    // Made anew for each case, so that one case's fault does not carry over into the next.
    auto s = settingsFor("settings", "a");
    c.change(s);
    clustertest::RecordingLocal local;
    auto joined = cluster::join(s, nowhere, local);
    ASSERT_FALSE(joined) << c.what;
    EXPECT_EQ(joined.error().text(), c.text) << c.what;
  }
  auto s = settingsFor("settings", "a");
  // MQTT allows levels in the prefix, so the slash itself is fine here; the refusal is for the
  // empty level between the two slashes.
  s.topicPrefix = "acme//ravik";
  mq::Config mqtt = nowhere;
  mqtt.Type = "mqtt";
  clustertest::RecordingLocal local;
  auto joined = cluster::join(s, mqtt, local);
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error().text(), "cluster.topicPrefix: acme//ravik含有空的主题层级");
}

// On MQTT the prefix may have levels of its own, for the broker's access
// rules; members under it meet as under any other.
TEST(ClusterJoinSettings, MqttPrefixWithLevelsWorks) {
  auto a = joinMember(
      [] {
        auto s = settingsFor("levels", "a");
        // The same kind of prefix is refused for Kafka in the test above. Both members need the
        // identical one, or they would use different topics and never meet.
        s.topicPrefix = "acme/ravik-cluster";
        return s;
      }(),
      brokerConfig(Kind::mqtt));
  auto b = joinMember(
      [] {
        auto s = settingsFor("levels", "b");
        s.topicPrefix = "acme/ravik-cluster";
        return s;
      }(),
      brokerConfig(Kind::mqtt));
  ASSERT_TRUE(a && b);
  (*b)->login("13800000070");
  EXPECT_TRUE(testsupport::waitFor([&] { return knowsOwner(*(*a)->cluster, "13800000070", "b"); }, 10s));
}

}  // namespace
