#include "services/cluster_view.h"

#include <algorithm>
#include <chrono>

#include <nlohmann/json.hpp>

namespace services {

namespace {

// Enough of a SHA-256 to tell documents apart on a page.
constexpr size_t kShownDigest = 12;

const cluster::Member* self(const std::vector<cluster::Member>& members) {
  auto it = std::find_if(members.begin(), members.end(), [](const cluster::Member& m) { return m.self; });
  return it == members.end() ? nullptr : &*it;
}

bool differs(const cluster::Member& m, const cluster::Member* own) {
  return own && !m.self && m.documentDigest != own->documentDigest;
}

}  // namespace

metrics::ClusterFigures clusterFigures(const cluster::Cluster& cluster, const std::string& name) {
  metrics::ClusterFigures out;
  out.cluster = name;
  out.instance = cluster.instance();
  const auto members = cluster.members();
  const cluster::Member* own = self(members);
  const auto now = std::chrono::system_clock::now();
  for (const auto& m : members) {
    const double age = m.self ? 0 : std::max(0.0, std::chrono::duration<double>(now - m.lastHeartbeat).count());
    out.members.push_back({m.instance, m.self, m.units, m.generation, differs(m, own), age});
  }
  const cluster::Figures f = cluster.figures();
  out.sent = f.sent;
  out.received = f.received;
  out.rejectedKey = f.rejectedKey;
  out.rejectedLate = f.rejectedLate;
  out.rejectedVersion = f.rejectedVersion;
  out.forwarded = f.forwarded;
  out.forwardFailed = f.forwardFailed;
  out.carriedOut = f.carriedOut;
  out.retired = f.retired;
  return out;
}

std::string clusterMembersJson(const cluster::Cluster& cluster, const std::string& name) {
  auto members = cluster.members();
  std::stable_sort(members.begin(), members.end(), [](const cluster::Member& a, const cluster::Member& b) {
    return a.self != b.self ? a.self : a.instance < b.instance;
  });
  const cluster::Member* own = self(members);
  nlohmann::json rows = nlohmann::json::array();
  for (const auto& m : members) {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(m.lastHeartbeat.time_since_epoch()).count();
    rows.push_back({{"instance", m.instance},
                    {"self", m.self},
                    {"units", m.units},
                    {"generation", m.generation},
                    {"digest", m.documentDigest.substr(0, kShownDigest)},
                    {"documentDiffers", differs(m, own)},
                    {"lastHeartbeatMs", ms}});
  }
  nlohmann::json doc{
      {"enabled", true}, {"cluster", name}, {"instance", cluster.instance()}, {"members", std::move(rows)}};
  // Names come from other members' messages: never thrown on bad UTF-8.
  return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace services
