#pragma once
// What the operations side shows of the cluster: the figures for /metrics
// and the members list of the console.

#include <string>

#include "metrics/cluster_figures.h"
#include "services/cluster/cluster.h"

namespace services {

metrics::ClusterFigures clusterFigures(const cluster::Cluster& cluster, const std::string& name);

// {"enabled":true,"cluster":…,"instance":…,"members":[{"instance","self","units",
// "generation","digest" (shortened),"documentDiffers","lastHeartbeatMs"}]},
// this instance first.
std::string clusterMembersJson(const cluster::Cluster& cluster, const std::string& name);

}  // namespace services
