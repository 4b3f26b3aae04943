#include "mq/kafka/client.h"

#include <atomic>
#include <mutex>

#include "logger/logger.h"

namespace mq {

void KafkaEvents::event_cb(RdKafka::Event& e) {
  switch (e.type()) {
    case RdKafka::Event::EVENT_LOG: {
      int sev = e.severity();
      // Severities follow syslog, where a lower number is more severe, so this also takes
      // critical, alert and emergency.
      if (sev <= RdKafka::Event::EVENT_SEVERITY_ERROR)
        logger::Errorf("kafka {}: {}", e.fac(), e.str());
      else if (sev == RdKafka::Event::EVENT_SEVERITY_WARNING)
        logger::Warnf("kafka {}: {}", e.fac(), e.str());
      else if (sev == RdKafka::Event::EVENT_SEVERITY_DEBUG)
        logger::Debugf("kafka {}: {}", e.fac(), e.str());
      else
        logger::Infof("kafka {}: {}", e.fac(), e.str());
      break;
    }
    case RdKafka::Event::EVENT_ERROR: {
      common::Error err(e.str().empty() ? RdKafka::err2str(e.err()) : e.str());
      // Without an `ignore` function no error is filtered; an ignored error, or one without a
      // handler, is still logged as a warning.
      if (onError_ && !(ignore_ && ignore_(e.err())))
        onError_(err);
      else
        logger::Warnf("kafka: {}", err.text());
      break;
    }
    default:
      break;
  }
}

common::Status setProp(RdKafka::Conf& conf, const std::string& name, const std::string& value) {
  std::string errstr;
  if (conf.set(name, value, errstr) != RdKafka::Conf::CONF_OK) return common::fail(errstr);
  return {};
}

common::Result<std::unique_ptr<RdKafka::Conf>> kafkaClient::conf(const KafkaProps& extra) const {
  std::unique_ptr<RdKafka::Conf> c(RdKafka::Conf::create(RdKafka::Conf::CONF_GLOBAL));
  // `extra` is applied second, so a property named in both takes its value from `extra`.
  for (const auto* props : {&settings_.common, &extra})
    for (const auto& [k, v] : *props)
      if (auto st = setProp(*c, k, v); !st) return common::fail(st.error());
  return c;
}

namespace {

// Watches the probe's error events for the moment every broker has failed.
class ProbeEvents : public KafkaEvents {
 public:
  ProbeEvents()
      : KafkaEvents([this](const common::Error& e) {
          std::lock_guard lock(mu_);
          // "1/1 brokers are down" follows the reason a broker failed (a
          // refused handshake or login): keep the reason.
          if (!allDownNow_ || last_.empty()) last_ = e.text();
          if (!allDownNow_) reasonSeen_ = true;
        }) {}
  void event_cb(RdKafka::Event& e) override {
    const bool allDown = e.type() == RdKafka::Event::EVENT_ERROR && e.err() == RdKafka::ERR__ALL_BROKERS_DOWN;
    allDownNow_ = allDown;
    KafkaEvents::event_cb(e);
    if (allDown) allDown_ = true;
  }
  bool allDown() const { return allDown_; }
  // A broker's own failure was reported, not only that all are down.
  bool reasonSeen() const {
    std::lock_guard lock(mu_);
    return reasonSeen_;
  }
  std::string last() const {
    std::lock_guard lock(mu_);
    return last_;
  }

 private:
  std::atomic<bool> allDown_{false};
  bool allDownNow_ = false;  // the event being handled is the all-down one (librdkafka's one event thread)
  mutable std::mutex mu_;
  std::string last_;
  bool reasonSeen_ = false;
};

}  // namespace

common::Result<std::shared_ptr<kafkaClient>> kafkaClient::connect(KafkaSettings settings,
                                                                  std::chrono::milliseconds limit) {
  std::shared_ptr<kafkaClient> client(new kafkaClient(std::move(settings)));
  // Producer and consumer properties are checked here too, so that a bad
  // setting fails the creation rather than the first publish.
  for (const auto* extra : {&client->settings_.producer, &client->settings_.consumer})
    if (auto c = client->conf(*extra); !c) return common::fail(c.error());

  auto conf = client->conf({});
  if (!conf) return common::fail(conf.error());
  ProbeEvents events;
  std::string errstr;
  (*conf)->set("event_cb", static_cast<RdKafka::EventCb*>(&events), errstr);
  std::unique_ptr<RdKafka::Producer> probe(RdKafka::Producer::create(conf->get(), errstr));
  if (!probe) return common::fail(errstr);

  auto until = std::chrono::steady_clock::now() + limit;
  RdKafka::ErrorCode last = RdKafka::ERR__TIMED_OUT;
  while (std::chrono::steady_clock::now() < until) {
    RdKafka::Metadata* md = nullptr;
    last = probe->metadata(false, nullptr, &md, 200);
    delete md;
    if (last == RdKafka::ERR_NO_ERROR) return client;
    probe->poll(0);
    if (events.allDown()) {
      // The broker's reason may be served after the all-down event: a
      // moment more for it.
      for (auto grace = std::chrono::steady_clock::now() + std::chrono::seconds(1);
           !events.reasonSeen() && std::chrono::steady_clock::now() < grace;)
        probe->poll(50);
      return common::fail(events.last());
    }
  }
  return common::fail(RdKafka::err2str(last));
}

}  // namespace mq
