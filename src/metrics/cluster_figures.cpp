#include "metrics/cluster_figures.h"

namespace metrics {

namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

ClientMetric sample(MetricType type, double v, std::vector<ClientMetric::Label> labels = {}) {
  ClientMetric m;
  m.label = std::move(labels);
  if (type == MetricType::Counter)
    m.counter.value = v;
  else
    m.gauge.value = v;
  return m;
}

MetricFamily family(const char* name, const char* help, MetricType type, std::vector<ClientMetric> samples) {
  return MetricFamily{name, help, type, std::move(samples)};
}

// One sample per member, labelled with its instance name.
template <class F>
MetricFamily perMember(const char* name, const char* help, const ClusterFigures& c, F value) {
  std::vector<ClientMetric> samples;
  for (const auto& m : c.members)
    samples.push_back(sample(MetricType::Gauge, value(m), {{"instance", m.instance}}));
  return family(name, help, MetricType::Gauge, std::move(samples));
}

double count(uint64_t v) { return static_cast<double>(v); }

}  // namespace

void appendClusterFigures(std::vector<MetricFamily>& all, const ClusterFigures& c) {
  using T = MetricType;
  all.push_back(family("ravik_cluster_info", "The cluster and the instance this process is in it.", T::Gauge,
                       {sample(T::Gauge, 1, {{"cluster", c.cluster}, {"instance", c.instance}})}));
  all.push_back(perMember("ravik_cluster_member_units", "Units each member holds, this one included.", c,
                          [](const ClusterMemberFigures& m) { return count(m.units); }));
  all.push_back(perMember("ravik_cluster_member_document_generation",
                          "The generation of each member's start document.", c,
                          [](const ClusterMemberFigures& m) { return count(m.generation); }));
  all.push_back(perMember("ravik_cluster_member_document_differs",
                          "1 when a member's start document is not this instance's (every session of one service "
                          "should get the same).",
                          c, [](const ClusterMemberFigures& m) { return m.documentDiffers ? 1.0 : 0.0; }));
  all.push_back(perMember("ravik_cluster_member_heartbeat_age_seconds",
                          "Seconds since each member's last heartbeat arrived (0 for this one).", c,
                          [](const ClusterMemberFigures& m) { return m.heartbeatAgeSeconds; }));
  all.push_back(family("ravik_cluster_messages_sent_total", "Control messages published.", T::Counter,
                       {sample(T::Counter, count(c.sent))}));
  all.push_back(family("ravik_cluster_messages_received_total",
                       "Control messages from other members that were believed.", T::Counter,
                       {sample(T::Counter, count(c.received))}));
  all.push_back(family("ravik_cluster_messages_rejected_total",
                       "Control messages dropped unread, by cause: key (not authenticated with the cluster's key), "
                       "late (past their deadline), version (a version this release does not speak).",
                       T::Counter,
                       {sample(T::Counter, count(c.rejectedKey), {{"cause", "key"}}),
                        sample(T::Counter, count(c.rejectedLate), {{"cause", "late"}}),
                        sample(T::Counter, count(c.rejectedVersion), {{"cause", "version"}})}));
  all.push_back(family("ravik_cluster_commands_forwarded_total",
                       "Commands for a unit held by another member, forwarded to it, by outcome: answered (its "
                       "answer returned, success or failure) or failed (broker away, no answer in time).",
                       T::Counter,
                       {sample(T::Counter, count(c.forwarded), {{"outcome", "answered"}}),
                        sample(T::Counter, count(c.forwardFailed), {{"outcome", "failed"}})}));
  all.push_back(family("ravik_cluster_commands_carried_out_total",
                       "Commands forwarded here by other members and carried out on a unit held here.", T::Counter,
                       {sample(T::Counter, count(c.carriedOut))}));
  all.push_back(family("ravik_cluster_retirements_total",
                       "Registrations here retired because the unit logged in later on another member.", T::Counter,
                       {sample(T::Counter, count(c.retired))}));
}

}  // namespace metrics
