#include "host/config/config.h"

namespace driver {

std::string Config::GroupID() const {
  std::lock_guard lock(groupMu_);
  return groupID_;
}

void Config::SetGroupID(std::string id) {
  std::lock_guard lock(groupMu_);
  groupID_ = std::move(id);
}

Config::Config(const Config& o)
    : ServiceID(o.ServiceID),
      Project(o.Project),
      Driver(o.Driver),
      DriverGrpc(o.DriverGrpc),
      Log(o.Log),
      MQ(o.MQ),
      Pprof(o.Pprof),
      Metrics(o.Metrics),
      ServerPort(o.ServerPort),
      ServerLoginTimeout(o.ServerLoginTimeout),
      ServerTrace(o.ServerTrace),
      ServerQuietGuard(o.ServerQuietGuard),
      groupID_(o.GroupID()) {}

Config& Config::operator=(const Config& o) {
  if (this == &o) return *this;
  ServiceID = o.ServiceID;
  Project = o.Project;
  Driver = o.Driver;
  DriverGrpc = o.DriverGrpc;
  Log = o.Log;
  MQ = o.MQ;
  Pprof = o.Pprof;
  Metrics = o.Metrics;
  ServerPort = o.ServerPort;
  ServerLoginTimeout = o.ServerLoginTimeout;
  ServerTrace = o.ServerTrace;
  ServerQuietGuard = o.ServerQuietGuard;
  SetGroupID(o.GroupID());
  return *this;
}

Config& Cfg() {
  static Config cfg;
  return cfg;
}

}  // namespace driver
