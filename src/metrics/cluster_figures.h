#pragma once
// What /metrics shows of the cluster this instance is a member of: which
// instance it is, the members as it sees them, and the control channel's
// counters. Read at scrape time; this module knows nothing of the cluster
// beyond it. Members are few (instances, not units), so they get a label.

#include <prometheus/metric_family.h>

#include <cstdint>
#include <string>
#include <vector>

namespace metrics {

struct ClusterMemberFigures {
  std::string instance;
  bool self = false;
  uint64_t units = 0;
  uint64_t generation = 0;          // of its start document
  bool documentDiffers = false;     // its document's digest is not this instance's
  double heartbeatAgeSeconds = 0;   // since its last heartbeat arrived
};

struct ClusterFigures {
  std::string cluster, instance;
  std::vector<ClusterMemberFigures> members;
  uint64_t sent = 0, received = 0;
  uint64_t rejectedKey = 0, rejectedLate = 0, rejectedVersion = 0;
  uint64_t forwarded = 0, forwardFailed = 0, carriedOut = 0, retired = 0;
};

void appendClusterFigures(std::vector<prometheus::MetricFamily>& all, const ClusterFigures& c);

}  // namespace metrics
