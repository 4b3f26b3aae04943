#pragma once
// The `cluster.*` settings once every source is read: the defaults that
// depend on others (the host name, three heartbeats), the shared key read
// from its file, and the checks that end the start when the cluster is on
// and cannot work as set.

#include "common/error.h"
#include "host/config/config.h"

namespace driver {

// With the cluster off nothing is read or checked. `mqType`: mq.type, whose
// broker carries the control messages.
common::Status FinishClusterConfig(ClusterConfig& cluster, const std::string& mqType);

// The part of the configuration dump for the cluster (the key never shown);
// empty with the cluster off, so that the dump stays what it was.
std::string DescribeClusterConfig(const ClusterConfig& cluster);

}  // namespace driver
