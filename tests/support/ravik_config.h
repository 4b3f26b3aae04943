#pragma once
// The configuration file (config.yaml) the end-to-end tests give the ravik
// process: loopback peers everywhere, and only the settings a test names.

#include <optional>
#include <string>

namespace testsupport {

struct RavikConfig {
  // The identity lines at the top of the file.
  std::string identity = "serviceId: s1\ndriver:\n  id: d1\n  name: n1\n";
  std::optional<int> logLevel;
  int managerPort = 0;       // the driver manager (gRPC)
  // Further lines of the driverGrpc section, each indented by two spaces
  // ("  tls:\n    enable: true\n").
  std::string grpcExtra;
  int brokerPort = 0;        // MQTT
  // Further lines of the mq.mqtt section, each indented by four spaces.
  std::string mqttExtra;
  // Further lines of the mq section, each indented by two spaces
  // ("  type: rabbit\n  buffer:\n    dir: /tmp/x\n").
  std::string mqExtra;
  int unitPort = 0;          // 0: no server section
  std::string loginTimeout;  // empty: the driver's default
  std::optional<bool> trace;
  std::string reconfigure;  // server.reconfigure; empty: the driver's default
  // Further lines of the server section, each indented by two spaces.
  std::string serverExtra;
  int metricsPort = 0;  // 0: no metrics section
  bool metricsEnabled = true;
  std::string metricsToken;  // empty: none
  // Further lines of the metrics section, each indented by two spaces.
  std::string metricsExtra;
  // Whole further sections at the end of the file ("cluster:\n  enable: true\n").
  std::string sections;

  std::string yaml() const;
};

}  // namespace testsupport
