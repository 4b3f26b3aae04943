// Points on data/<project>/<table>/<device>, device-log lines on
// logs/<project>/<level>/<table>/<device>.
#include <mosquitto.h>

#include <cstdio>
#include <string_view>

#include "sources.h"

namespace fleetsub {

namespace {

struct State {
  Record* rec = nullptr;
  int acks = 0;
};

void onMessage(mosquitto*, void* user, const mosquitto_message* m) {
  auto* st = static_cast<State*>(user);
  const long long at = nowMicros();
  const std::string_view topic(m->topic);
  const std::string_view device = last(topic, '/');
  if (topic.starts_with("data/")) {
    st->rec->point(at, std::string_view(static_cast<const char*>(m->payload), static_cast<size_t>(m->payloadlen)),
                   device);
  } else {
    // The prefix is part 0 here, so "logs/P/INFO/T/d" has its level at 2, one further than in the
    // Kafka key.
    st->rec->log(at, part(topic, 2, '/'), device);
  }
}

// Subscribing on each successful connect, rather than once after mosquitto_connect, restores both
// subscriptions when the library's thread reconnects with a clean session.
void onConnect(mosquitto* m, void*, int rc) {
  if (rc != 0) return;
  mosquitto_subscribe(m, nullptr, "data/#", 0);
  mosquitto_subscribe(m, nullptr, "logs/#", 0);
}

void onSubscribe(mosquitto*, void* user, int, int, const int*) {
  // Announces once, when both subscriptions are acknowledged; after a reconnect the count moves on
  // to 3 and 4.
  if (++static_cast<State*>(user)->acks == 2) announceSubscribed();
}

}  // namespace

int followMqtt(const Source& src, Record& rec, const WaitForStop& waitForStop) {
  State st;
  st.rec = &rec;
  mosquitto_lib_init();
  mosquitto* m = mosquitto_new("ravik-fleet-sub", true, &st);
  mosquitto_connect_callback_set(m, onConnect);
  mosquitto_message_callback_set(m, onMessage);
  mosquitto_subscribe_callback_set(m, onSubscribe);
  if (mosquitto_connect(m, src.host.c_str(), src.port, 60) != MOSQ_ERR_SUCCESS) {
    std::fprintf(stderr, "ravik-fleet-sub: cannot connect to %s:%d\n", src.host.c_str(), src.port);
    return 1;
  }
  mosquitto_loop_start(m);
  waitForStop();
  mosquitto_disconnect(m);
  // Without force this waits for the network thread, which ends because of the disconnect before
  // it. `st` lives on this stack, so the callbacks must be over before the function returns.
  mosquitto_loop_stop(m, false);
  mosquitto_destroy(m);
  mosquitto_lib_cleanup();
  return 0;
}

}  // namespace fleetsub
