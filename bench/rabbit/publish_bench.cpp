// Publishing through the AMQP connector to a private rabbitmq-server, from
// one and from several threads at once (the poll tasks of many units share
// one connector).

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "mq/rabbit/rabbit.h"
#include "rabbitmq.h"

namespace {

mq::Connector* connector = nullptr;

void BM_Publish(benchmark::State& state) {
  const std::string payload(static_cast<size_t>(state.range(0)), 'x');
  const mq::TopicParams params = {"data", "P", "T", "D"};
  for (auto _ : state) {
    if (auto st = connector->mq->Publish({}, params, payload); !st) {
      state.SkipWithError(st.error().text().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Publish)->Arg(200)->Arg(4096)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  testsupport::RabbitMQServer broker;
  mq::RabbitMQConfig cfg;
  cfg.Host = broker.host();
  cfg.Port = broker.port();
  cfg.Username = testsupport::RabbitMQServer::user();
  cfg.Password = testsupport::RabbitMQServer::password();
  cfg.Exchange = "bench.ex";
  cfg.Queue = "bench.q";
  auto c = mq::NewRabbitClient(cfg);
  if (!c) {
    std::fprintf(stderr, "%s\n", c.error().text().c_str());
    return 1;
  }
  connector = &*c;
  // Declares the exchange; the binding matches nothing that is published, so
  // the broker accepts and discards the messages.
  auto sub = c->mq->Consume({}, {"none", "#"}, -1,
                            [](const std::string&, const std::vector<std::string>&, std::string_view) {});
  if (!sub) {
    std::fprintf(stderr, "%s\n", sub.error().text().c_str());
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  c->cleanUp();
  return 0;
}
