// The fleet benchmark's subscriber: takes every point and device-log line the
// driver publishes, from MQTT (data/# and logs/#), AMQP (a queue bound to the
// driver's exchange) or Kafka (the topics "data" and "logs"), and writes one
// short line per message with the time it arrived (see record.h), so that
// the points, their delay and the device-log lines can be counted over any
// window afterwards. SIGINT or SIGTERM ends it.
//
// With --kafka-cluster it is instead the benchmark's Kafka broker: librdkafka's
// mock cluster in a process of its own, so that its CPU is counted apart.
#include <signal.h>

#include <CLI/CLI.hpp>

#include <cstdio>
#include <string>

#include "sources.h"

namespace fleetsub {

void announceSubscribed() {
  std::printf("subscribed\n");
  std::fflush(stdout);
}

}  // namespace fleetsub

int main(int argc, char** argv) {
  CLI::App app{"Records the arrival of every point and device-log line"};
  fleetsub::Source src;
  std::string mq = "mqtt", outPath;
  bool cluster = false;
  src.port = 1883;
  src.username = src.password = "guest";
  src.exchange = "ravik-fleet";
  app.add_option("--mq", mq, "mqtt, rabbit or kafka")->check(CLI::IsMember({"mqtt", "rabbit", "kafka"}));
  app.add_option("--host", src.host)->capture_default_str();
  app.add_option("--port", src.port)->capture_default_str();
  app.add_option("--username", src.username, "AMQP user")->capture_default_str();
  app.add_option("--password", src.password, "AMQP password")->capture_default_str();
  app.add_option("--exchange", src.exchange, "AMQP topic exchange the driver publishes to")->capture_default_str();
  app.add_option("--brokers", src.brokers, "Kafka bootstrap servers");
  app.add_option("--out", outPath, "file receiving one line per message");
  app.add_flag("--kafka-cluster", cluster, "serve a Kafka mock cluster instead of subscribing");
  CLI11_PARSE(app, argc, argv);
  if (!cluster && outPath.empty()) {
    std::fprintf(stderr, "ravik-fleet-sub: --out is required\n");
    return 2;
  }

  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // the library threads inherit the mask
  auto waitForStop = [&stop] {
    int sig = 0;
    sigwait(&stop, &sig);
  };
  if (cluster) return fleetsub::serveKafkaCluster(waitForStop);

  std::FILE* out = std::fopen(outPath.c_str(), "w");
  if (!out) {
    std::fprintf(stderr, "ravik-fleet-sub: cannot open %s\n", outPath.c_str());
    return 2;
  }
  fleetsub::Record rec(out);
  int status = 0;
  if (mq == "mqtt")
    status = fleetsub::followMqtt(src, rec, waitForStop);
  else if (mq == "rabbit")
    status = fleetsub::followRabbit(src, rec, waitForStop);
  else
    status = fleetsub::followKafka(src, rec, waitForStop);
  std::fclose(out);
  return status;
}
