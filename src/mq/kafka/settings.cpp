#include "mq/kafka/settings.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

namespace mq {

namespace {

// Splits "a.b.c" into numbers; nullopt unless every part is a plain decimal
// number.
std::optional<std::vector<unsigned>> dottedNumbers(std::string_view s) {
  std::vector<unsigned> out;
  while (true) {
    auto dot = s.find('.');
    std::string_view part = s.substr(0, dot);
    unsigned v = 0;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
    if (part.empty() || ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
    out.push_back(v);
    if (dot == std::string_view::npos) return out;
    s.remove_prefix(dot + 1);
  }
}

std::string joinBrokers(const std::vector<std::string>& brokers) {
  std::string out;
  for (const auto& b : brokers) {
    if (b.empty()) continue;
    if (!out.empty()) out += ',';
    out += b;
  }
  return out;
}

}  // namespace

common::Result<std::vector<unsigned>> parseKafkaVersion(std::string_view s) {
  auto nums = dottedNumbers(s);
  // Releases before 1.0 carry four numbers (0.10.2.0), later ones three.
  bool ok = nums && !s.empty() && ((s[0] == '0' && nums->size() == 4) || (s[0] != '0' && nums->size() == 3));
  if (!ok) return common::fail(fmt::format("invalid version `{}`", s));
  return *nums;
}

std::string partitionerFor(std::string_view balancer) {
  // "Hash" and "ReferenceHash": FNV-1a of the key, the classic hash
  //   partitioners of Go clients (keyless messages spread at random).
  // "CRC32Balancer": CRC-32 of the key, the same placement as librdkafka's
  //   and other clients' "consistent" partitioners.
  // "Murmur2Balancer": murmur2 of the key, the placement of the Java client's
  //   default partitioner, so that this name keeps each key on one partition
  //   (and so the order of a device's readings) like every client that
  //   offers it.
  // Anything else: librdkafka's default (CRC-32 of the key, random without
  //   one).
  if (balancer == "Hash" || balancer == "ReferenceHash") return "fnv1a_random";
  if (balancer == "CRC32Balancer") return "consistent";
  if (balancer == "Murmur2Balancer") return "murmur2_random";
  return "";
}

common::Result<KafkaSettings> buildKafkaSettings(const KafkaConfig& cfg) {
  std::string brokers = joinBrokers(cfg.Brokers);
  if (brokers.empty()) return common::fail("kafka地址为空");

  std::string version = cfg.Version.empty() ? std::string(defaultKafkaVersion) : cfg.Version;
  auto nums = parseKafkaVersion(version);
  if (!nums) return common::fail(common::Error::wrap("解析kafka的version错误:" + nums.error().text(), nums.error()));

  KafkaSettings s;
  s.common.emplace_back("bootstrap.servers", brokers);
  // librdkafka asks each broker which protocol versions it speaks, so the
  // configured version only matters where a broker cannot answer that
  // question: it becomes the fallback. Brokers before 0.10.0 have no such
  // request at all, so for them the client must not even ask.
  s.common.emplace_back("broker.version.fallback", version);
  bool before010 = (*nums)[0] == 0 && (*nums)[1] < 10;
  if (before010) s.common.emplace_back("api.version.request", "false");
  if (cfg.MaxOpenRequests != 0)
    s.common.emplace_back("max.in.flight.requests.per.connection", std::to_string(cfg.MaxOpenRequests));
  if (!cfg.ClientID.empty()) s.common.emplace_back("client.id", cfg.ClientID);
  // The pause between reconnect attempts grows up to this cap.
  s.common.emplace_back("reconnect.backoff.max.ms", std::to_string(std::max<int64_t>(cfg.ReconnectMax.count(), 10)));

  // A publish ends with the broker's acknowledgement, or at the latest
  // after this delivery timeout.
  s.producer.emplace_back("message.timeout.ms", "60000");
  // Publishes do not wait for each other, so the order of one key's
  // messages rests on librdkafka, and a plain producer loses it when a
  // failed request is retried: later batches go out meanwhile, even with
  // one request in flight. The idempotent producer numbers each
  // partition's batches and keeps them in order through retries (with up
  // to five requests in flight); brokers take it from 0.11 on, so it is
  // left off only where the configuration names an older broker, which
  // gets one request in flight, the least disorder a plain producer has.
  // MaxOpenRequests stays in force for the consumers.
  const bool before011 = !cfg.Version.empty() && (*nums)[0] == 0 && (*nums)[1] < 11;
  if (before011) {
    s.producer.emplace_back("max.in.flight.requests.per.connection", "1");
  } else {
    s.producer.emplace_back("enable.idempotence", "true");
    const int64_t inFlight = cfg.MaxOpenRequests > 0 ? std::min<int64_t>(cfg.MaxOpenRequests, 5) : 5;
    s.producer.emplace_back("max.in.flight.requests.per.connection", std::to_string(inFlight));
  }
  if (auto p = partitionerFor(cfg.Balancer); !p.empty()) s.producer.emplace_back("partitioner", p);

  // Offsets are stored ("marked") one message at a time after handling and
  // committed by the client from the store.
  s.consumer.emplace_back("enable.auto.offset.store", "false");
  if (cfg.AutoCommit) s.consumer.emplace_back("enable.auto.commit", *cfg.AutoCommit ? "true" : "false");

  s.partition = cfg.Partition;
  return s;
}

}  // namespace mq
