#pragma once
// The process-wide configuration record, filled once at start-up from flags,
// environment variables, the YAML file and defaults.

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/address_ranges.h"
#include "logger/logger.h"
#include "mq/config.h"

namespace driver {

struct HealthConfig {
  std::chrono::nanoseconds RequestTime = std::chrono::seconds(10);
  int Retry = 3;
};

// TLS to the driver manager (`driverGrpc.tls.*`). The files are read once
// at start; their contents are what the channel is built from.
struct GrpcTlsConfig {
  bool Enable = false;
  std::string CaFile;      // empty: the system's trust store
  std::string CertFile;    // with KeyFile: a client certificate (mutual TLS)
  std::string KeyFile;
  std::string ServerName;  // checked in the manager's certificate instead of the host
  // PEM contents of the files above. The key is a secret: never logged.
  std::string CaPem;
  std::string CertPem;
  std::string KeyPem;
};

// Driver-manager connection settings.
struct GrpcConfig {
  std::string Host;
  int Port = 9224;
  HealthConfig Health;
  std::chrono::nanoseconds WaitTime = std::chrono::seconds(5);
  std::chrono::nanoseconds Timeout = std::chrono::seconds(600);
  int Limit = 100;
  GrpcTlsConfig Tls;
};

struct DriverIdentity {
  std::string ID;
  std::string Name;
};

struct PprofConfig {
  bool Enable = false;
  std::string Host;
  std::string Port;
};

// The operations listener: /metrics and /units. Off unless asked for, and
// on loopback unless another address is given, since it tells anyone who
// reaches it which units are connected and from where.
struct MetricsConfig {
  bool Enable = false;
  std::string Host = "127.0.0.1";
  int Port = 9464;
  // `metrics.token`: when set, every page of the listener asks for it
  // (a bearer header or the session cookie of the console's login form).
  // Never logged. `metrics.tokenFile` gives it from a file instead.
  std::string Token;
  std::string TokenFile;
  // `metrics.tls.{certFile, keyFile}`: serve HTTPS with this certificate
  // (chain) and key; both empty: plain HTTP. The PEM contents are read at
  // start; the key is a secret.
  std::string TlsCertFile;
  std::string TlsKeyFile;
  std::string TlsCertPem;
  std::string TlsKeyPem;
  // `metrics.unitTraceBytes`: the frames kept per unit for the console.
  int UnitTraceBytes = 1024;
};

// `server.reconfigure`: what a start request after the first does to the
// logged-in units. Close: every unit connection is closed and the units log
// in again under the new configuration. Keep: every unit keeps its
// connection and session and polls its new devices from its next run.
enum class Reconfigure { Close, Keep };

// `cluster.*`: several instances behind one address, meeting on the broker
// (see docs/scaling.md). Off: nothing of it runs.
struct ClusterConfig {
  bool Enable = false;
  std::string Name;            // instances that share it see each other
  std::string Instance;        // this one's name; empty in the file: the host name
  std::string TopicPrefix = "ravik-cluster";
  std::string SecretFile;      // the shared key's file
  std::string Secret;          // its bytes, read at start: a secret, never logged
  std::chrono::nanoseconds Heartbeat = std::chrono::seconds(2);
  // Not given: three heartbeats.
  std::chrono::nanoseconds MemberTimeout = std::chrono::seconds(6);
  bool MemberTimeoutGiven = false;  // not a key: set by the loader
  std::chrono::nanoseconds ForwardTimeout = std::chrono::seconds(10);
};

struct Config {
  std::string ServiceID;
  std::string Project = "default";
  DriverIdentity Driver;
  GrpcConfig DriverGrpc;
  logger::Config Log;
  mq::Config MQ;
  PprofConfig Pprof;
  MetricsConfig Metrics;
  int ServerPort = 58588;  // `server.port`, read by the Ravik driver
  // `server.ioThreads`: threads that carry the unit connections; 0 lets the
  // driver choose (see services::IoThreads).
  int ServerIoThreads = 0;
  // `server.loginTimeout`: a unit connection that sends no login within it is closed.
  std::chrono::nanoseconds ServerLoginTimeout = std::chrono::seconds(60);
  // `server.trace`: the two frame trace lines per Modbus exchange on standard output.
  bool ServerTrace = true;
  // `server.quietGuard`: after a failed exchange, how long a unit's link must
  // stay quiet before its next request, so that a late answer is discarded.
  std::chrono::nanoseconds ServerQuietGuard = std::chrono::seconds(1);
  Reconfigure ServerReconfigure = Reconfigure::Close;  // `server.reconfigure`
  // The unit port's guards. `server.allow`: the source addresses and CIDR
  // ranges that may log in; empty: every address.
  common::AddressRanges ServerAllow;
  // `server.loginRate`: logins per second per source address; 0: no bound.
  double ServerLoginRate = 0;
  // `server.loginBurst`: the logins an address may make at once; 0: the
  // rate, at least 1.
  double ServerLoginBurst = 0;
  // `server.maxConnections`: unit connections open at once (logging in or
  // registered); 0: no bound.
  int64_t ServerMaxConnections = 0;
  // `server.unknownPhone`: keep (a phone without devices stays registered)
  // or close.
  bool ServerCloseUnknownPhones = false;
  // `server.takeover`: replace (a later login replaces the registered
  // connection) or keepLive (refused while that connection is live).
  bool ServerTakeoverKeepLive = false;
  // Not keys: warnings about the configuration found while loading it,
  // before the process log exists; logged once it does.
  std::vector<std::string> LoadWarnings;
  // `server.proxyProtocol`: every unit connection begins with a layer-4
  // balancer's PROXY header (v1 or v2), whose source is the unit's address.
  bool ServerProxyProtocol = false;
  // `server.proxyFrom`: the balancers' addresses and ranges whose header is
  // believed; empty: any peer (the port must then be reachable only
  // through the balancer).
  common::AddressRanges ServerProxyFrom;
  ClusterConfig Cluster;

  // The group id may be replaced by a start request while other tasks read
  // it, so it is only reached through these two.
  std::string GroupID() const { return groupID_.get(); }
  void SetGroupID(std::string id) { groupID_.set(std::move(id)); }

 private:
  // A text one thread may replace while others read it; copied whole.
  class GuardedText {
   public:
    GuardedText() = default;
    GuardedText(const GuardedText& o) : text_(o.get()) {}
    GuardedText& operator=(const GuardedText& o) {
      if (this != &o) set(o.get());
      return *this;
    }
    std::string get() const {
      std::lock_guard lock(mu_);
      return text_;
    }
    void set(std::string text) {
      std::lock_guard lock(mu_);
      text_ = std::move(text);
    }

   private:
    mutable std::mutex mu_;
    std::string text_;
  };
  GuardedText groupID_;
};

// The one configuration of the process.
Config& Cfg();

}  // namespace driver
