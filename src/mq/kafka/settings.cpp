#include "mq/kafka/settings.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "common/ascii.h"
#include "mq/tls/tls.h"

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

// Properties the connector sets from keys of its own, or whose change would
// undo what it relies on (ordering, offsets, the security settings).
bool ownedProperty(std::string_view name) {
  static constexpr std::string_view exact[] = {
      "bootstrap.servers", "metadata.broker.list", "group.id", "client.id", "security.protocol",
      "broker.version.fallback", "api.version.request", "max.in.flight.requests.per.connection", "max.in.flight",
      "reconnect.backoff.max.ms", "message.timeout.ms", "delivery.timeout.ms", "enable.idempotence", "partitioner",
      "enable.auto.offset.store", "enable.auto.commit", "enable.ssl.certificate.verification"};
  for (auto e : exact)
    if (name == e) return true;
  return name.starts_with("ssl.") || name.starts_with("ssl_") || name.starts_with("sasl.") ||
         name.find("_cb") != std::string_view::npos;
}

common::Status addSecurity(const KafkaConfig& cfg, KafkaProps& out) {
  const auto& tls = cfg.Tls;
  const bool sasl = !cfg.Sasl.Mechanism.empty();
  if (tls.Enable) {
    // librdkafka checks each broker's certificate against the name that
    // broker is known by (bootstrap list, then metadata); it takes no
    // other name to check.
    if (!tls.ServerName.empty())
      return common::fail(
          "mq.kafka.tls.serverName: the Kafka client checks each broker's certificate against that broker's own "
          "name and cannot check another; leave it empty");
    if (!tls.CAFile.empty()) out.emplace_back("ssl.ca.location", tls.CAFile);
    if (tls.CertFile.empty() != tls.KeyFile.empty())
      return common::fail("TLS: a client certificate needs both certFile and keyFile");
    if (!tls.CertFile.empty()) {
      if (auto st = tls::checkPlainKey(tls.KeyFile); !st) return st;
      out.emplace_back("ssl.certificate.location", tls.CertFile);
      out.emplace_back("ssl.key.location", tls.KeyFile);
    }
    out.emplace_back("enable.ssl.certificate.verification", tls.InsecureSkipVerify ? "false" : "true");
    out.emplace_back("ssl.endpoint.identification.algorithm", tls.InsecureSkipVerify ? "none" : "https");
  }
  if (sasl) {
    const std::string mechanism = common::asciiUpper(cfg.Sasl.Mechanism);
    if (mechanism != "PLAIN" && mechanism != "SCRAM-SHA-256" && mechanism != "SCRAM-SHA-512")
      return common::fail(fmt::format(
          "mq.kafka.sasl.mechanism: {} is not one of PLAIN, SCRAM-SHA-256, SCRAM-SHA-512", cfg.Sasl.Mechanism));
    out.emplace_back("sasl.mechanisms", mechanism);
    out.emplace_back("sasl.username", cfg.Sasl.Username);
    out.emplace_back("sasl.password", cfg.Sasl.Password);
  }
  if (tls.Enable || sasl)
    out.emplace_back("security.protocol", tls.Enable ? (sasl ? "sasl_ssl" : "ssl") : "sasl_plaintext");
  return {};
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

  if (auto st = addSecurity(cfg, s.common); !st) return common::fail(st.error());
  for (const auto& [name, value] : cfg.Properties) {
    if (ownedProperty(name))
      return common::fail(
          fmt::format("mq.kafka.properties: {} is set by the connector and cannot be passed through", name));
    s.common.emplace_back(name, value);
  }

  s.partition = cfg.Partition;
  return s;
}

}  // namespace mq
