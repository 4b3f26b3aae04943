// Replay after an outage: the store-and-forward buffer in front of the MQTT
// connector, a private mosquitto reached through a relay that is cut for
// the outage. During the cut, messages are published at a fleet's live rate
// (by default 1,000 units: 2 points and 2 device-log lines per unit and
// second, sized like the fleet benchmark's); then the relay is restored and
// the time until the backlog is sent is measured while live publishing goes
// on behind it. With --dir the buffer writes through to that folder, and the
// disk bytes per kept message are reported.
//
//   bench_mqtt_drain [--units N] [--outage S] [--dir PATH]

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "mosquitto.h"
#include "mq/buffer/disk_store.h"
#include "mq/buffer/forwarder.h"
#include "mq/buffer/memory_store.h"
#include "mq/mqtt/mqtt.h"
#include "process.h"
#include "proxy.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A point of 30 tags and its success line, as the fleet benchmark's devices
// publish them (sizes from its subscriber's capture).
constexpr size_t kPointBytes = 700;
constexpr size_t kLineBytes = 3600;

struct Watch final : mq::Callback {
  std::atomic<int> connects{0}, losts{0};
  common::Status Connect(mq::MQ&) override {
    ++connects;
    return {};
  }
  common::Status Lost(mq::MQ&) override {
    ++losts;
    return {};
  }
};

uint64_t diskBytes(const std::string& dir) {
  uint64_t n = 0;
  for (const auto& f : std::filesystem::directory_iterator(dir))
    if (f.path().extension() == ".seg") n += f.file_size();
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  int units = 1000, outage = 60;
  std::string dir;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--units")) units = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--outage")) outage = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--dir")) dir = argv[i + 1];
  }
  testsupport::Mosquitto broker;
  testsupport::Proxy relay(broker.port());
  mq::MQTTOptions options;
  options.reconnectMaxSeconds = 1;
  auto c = mq::NewMQTTClient(broker.host(), relay.port(), "admin", "", 60, 20, 4, options);
  if (!c) {
    std::fprintf(stderr, "%s\n", c.error().text().c_str());
    return 1;
  }
  std::unique_ptr<mq::buffer::Store> store;
  if (dir.empty()) {
    store = std::make_unique<mq::buffer::MemoryStore>(4ull << 30);
  } else {
    auto d = mq::buffer::DiskStore::open(dir, 4ull << 30);
    if (!d) {
      std::fprintf(stderr, "%s\n", d.error().text().c_str());
      return 1;
    }
    store = std::move(*d);
  }
  auto buffer = std::make_shared<mq::buffer::StoreAndForward>(c->mq, std::move(store), std::chrono::hours(1));
  auto watch = std::make_shared<Watch>();
  buffer->Callback(watch);

  const std::string point(kPointBytes, 'p'), line(kLineBytes, 'l');
  std::atomic<bool> live{true};
  std::atomic<long> published{0};
  // Live traffic: every second, each unit's 2 points and 2 lines, spread
  // over the second in 100 steps.
  std::thread fleet([&] {
    auto next = Clock::now();
    const int perStep = units * 4 / 100;
    while (live) {
      for (int i = 0; i < perStep; ++i) {
        const bool isPoint = i % 2 == 0;
        buffer->PublishAsync({isPoint ? "data" : "logs", "P", "T", "D" + std::to_string(i)},
                             isPoint ? point : line, [](common::Status) {});
      }
      published += perStep;
      next += 10ms;
      std::this_thread::sleep_until(next);
    }
  });

  std::this_thread::sleep_for(2s);
  relay.cut();
  while (watch->losts == 0) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(std::chrono::seconds(outage));
  auto kept = buffer->figures();
  const uint64_t disk = dir.empty() ? 0 : diskBytes(dir);
  relay.restore();
  while (watch->connects == 0) std::this_thread::sleep_for(1ms);
  const auto t0 = Clock::now();
  const auto replayed0 = buffer->figures().replayed;
  while (buffer->figures().backlogMessages > 0 && Clock::now() - t0 < 600s) std::this_thread::sleep_for(5ms);
  const double drain = std::chrono::duration<double>(Clock::now() - t0).count();
  live = false;
  fleet.join();
  auto f = buffer->figures();
  const double liveRate = units * 4.0;
  std::printf("units %d, outage %d s, store %s\n", units, outage, dir.empty() ? "memory" : dir.c_str());
  std::printf("kept at the end of the outage: %lu messages, %.1f MB counted\n",
              static_cast<unsigned long>(kept.backlogMessages), kept.backlogBytes / 1e6);
  if (!dir.empty())
    std::printf("on disk: %.1f MB, %.0f bytes per kept message (point payload %zu, line %zu)\n", disk / 1e6,
                static_cast<double>(disk) / kept.backlogMessages, kPointBytes, kLineBytes);
  const double sent = static_cast<double>(f.replayed - replayed0);
  std::printf("backlog sent in %.2f s from the reconnect, live publishing going on behind it\n", drain);
  std::printf("replayed %.0f messages: %.0f messages/s = %.1f x the live rate of %.0f/s\n", sent, sent / drain,
              sent / drain / liveRate, liveRate);
  std::printf("dropped %lu, refused %lu\n", static_cast<unsigned long>(f.dropped),
              static_cast<unsigned long>(f.refused));
  buffer->stopReplay();
  c->cleanUp();
  return 0;
}
