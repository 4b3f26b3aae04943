// The point writer's cost per point: processing and encoding alone (the
// queue accepts and drops the message), and the end-to-end publish rate to a
// local mosquitto from several threads.
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>

#include "host/app/app.h"
#include "host/entity/entity.h"
#include "mosquitto.h"

namespace {

// A queue that takes each message and keeps only its size, so that the
// figure is the writer's own work.
class DroppingQueue final : public mq::MQ {
 public:
  void Callback(std::shared_ptr<mq::Callback>) override {}
  common::Status Consume(const common::Context&, const mq::TopicParams&, int, mq::Handler) override { return {}; }
  common::Status Publish(const common::Context&, const mq::TopicParams&, std::string_view payload) override {
    bytes += payload.size();
    return {};
  }
  common::Status UnSubscription(const common::Context&, const mq::TopicParams&) override { return {}; }
  std::atomic<size_t> bytes{0};
};

// 30 fields: 10 scaled (0..4000 -> 0..100, fixed 2), 10 plain floats, 10 integers.
entity::Point thirtyFieldPoint() {
  entity::Point p;
  p.Table = "T";
  p.ID = "device-0001";
  p.CID = "c";
  p.UnixTime = 1700000000000;
  for (int i = 0; i < 30; ++i) {
    entity::Field f;
    f.Tag.ID = "tag" + std::to_string(i);
    if (i < 10) {
      f.Tag.TagValue = entity::TagValue{0, 100, 0, 4000};
      f.Tag.Fixed = 2;
      f.Value = int32_t(1000 + i * 37);
    } else if (i < 20) {
      f.Value = 21.5 + i;
    } else {
      f.Value = uint16_t(i * 3);
    }
    p.Fields.push_back(std::move(f));
  }
  return p;
}

void BM_ProcessAndEncode30Fields(benchmark::State& state) {
  driver::Config cfg;
  cfg.Project = "P";
  auto queue = std::make_shared<DroppingQueue>();
  driver::Application app(mq::Connector{queue, {}}, cfg);
  entity::Point p = thirtyFieldPoint();
  common::Context ctx;
  for (auto _ : state) {
    if (!app.WritePoints(ctx, p)) state.SkipWithError("write failed");
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["bytes_per_point"] = double(queue->bytes) / double(state.iterations());
}
BENCHMARK(BM_ProcessAndEncode30Fields);

testsupport::Mosquitto* broker = nullptr;
driver::Application* mqttApp = nullptr;

void BM_PublishToMosquitto(benchmark::State& state) {
  if (state.thread_index() == 0 && !mqttApp) {
    static testsupport::Mosquitto b;
    broker = &b;
    static driver::Config cfg;
    cfg.Project = "P";
    cfg.MQ.MQTT.Host = "127.0.0.1";
    cfg.MQ.MQTT.Port = broker->port();
    auto conn = mq::NewMQ(cfg.MQ);
    if (!conn) {
      state.SkipWithError(conn.error().text().c_str());
      return;
    }
    static driver::Application app(*conn, cfg);
    mqttApp = &app;
  }
  entity::Point p = thirtyFieldPoint();
  p.ID = "device-" + std::to_string(state.thread_index());
  common::Context ctx;
  for (auto _ : state) {
    if (!mqttApp->WritePoints(ctx, p)) state.SkipWithError("publish failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PublishToMosquitto)->Threads(4)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
