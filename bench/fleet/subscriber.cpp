// The fleet benchmark's subscriber: takes everything on data/# and logs/#
// from the broker and writes one short line per message, with the time it
// arrived:
//
//   D <receive µs since the epoch> <the point's "time" in ms> <device>
//   L <receive µs since the epoch> <level> <device>
//
// so that the points, their delay and the device-log lines can be counted
// over any window afterwards. SIGINT or SIGTERM ends it.
#include <mosquitto.h>
#include <signal.h>

#include <CLI/CLI.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

struct State {
  std::FILE* out = nullptr;
  int acks = 0;
};

long long nowMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The n-th "/"-separated part of a topic (0-based); empty when absent.
std::string_view part(std::string_view topic, int n) {
  for (int i = 0; i < n; ++i) {
    const auto slash = topic.find('/');
    if (slash == std::string_view::npos) return {};
    topic.remove_prefix(slash + 1);
  }
  return topic.substr(0, topic.find('/'));
}

std::string_view last(std::string_view topic) {
  const auto slash = topic.rfind('/');
  return slash == std::string_view::npos ? topic : topic.substr(slash + 1);
}

void onMessage(mosquitto*, void* user, const mosquitto_message* m) {
  auto* st = static_cast<State*>(user);
  const long long at = nowMicros();
  const std::string_view topic(m->topic);
  const std::string_view device = last(topic);
  if (topic.starts_with("data/")) {
    const std::string_view payload(static_cast<const char*>(m->payload), static_cast<size_t>(m->payloadlen));
    long long stamp = 0;
    // The point's own "time" field is its last one; search from the end.
    if (auto pos = payload.rfind("\"time\":"); pos != std::string_view::npos)
      stamp = std::strtoll(std::string(payload.substr(pos + 7, 20)).c_str(), nullptr, 10);
    std::fprintf(st->out, "D %lld %lld %.*s\n", at, stamp, static_cast<int>(device.size()), device.data());
  } else {
    const std::string_view level = part(topic, 2);
    std::fprintf(st->out, "L %lld %.*s %.*s\n", at, static_cast<int>(level.size()), level.data(),
                 static_cast<int>(device.size()), device.data());
  }
}

void onConnect(mosquitto* m, void*, int rc) {
  if (rc != 0) return;
  mosquitto_subscribe(m, nullptr, "data/#", 0);
  mosquitto_subscribe(m, nullptr, "logs/#", 0);
}

// "subscribed" on standard output once both subscriptions are acknowledged.
void onSubscribe(mosquitto*, void* user, int, int, const int*) {
  if (++static_cast<State*>(user)->acks == 2) {
    std::printf("subscribed\n");
    std::fflush(stdout);
  }
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Records the arrival of every point and device-log line"};
  std::string host = "127.0.0.1", outPath;
  int port = 1883;
  app.add_option("--host", host)->capture_default_str();
  app.add_option("--port", port)->capture_default_str();
  app.add_option("--out", outPath, "file receiving one line per message")->required();
  CLI11_PARSE(app, argc, argv);

  State st;
  st.out = std::fopen(outPath.c_str(), "w");
  if (!st.out) {
    std::fprintf(stderr, "ravik-fleet-sub: cannot open %s\n", outPath.c_str());
    return 2;
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // the network thread inherits the mask

  mosquitto_lib_init();
  mosquitto* m = mosquitto_new("ravik-fleet-sub", true, &st);
  mosquitto_connect_callback_set(m, onConnect);
  mosquitto_message_callback_set(m, onMessage);
  mosquitto_subscribe_callback_set(m, onSubscribe);
  if (mosquitto_connect(m, host.c_str(), port, 60) != MOSQ_ERR_SUCCESS) {
    std::fprintf(stderr, "ravik-fleet-sub: cannot connect to %s:%d\n", host.c_str(), port);
    return 1;
  }
  mosquitto_loop_start(m);
  int sig = 0;
  sigwait(&stop, &sig);
  mosquitto_disconnect(m);
  mosquitto_loop_stop(m, false);
  mosquitto_destroy(m);
  mosquitto_lib_cleanup();
  std::fclose(st.out);
  return 0;
}
