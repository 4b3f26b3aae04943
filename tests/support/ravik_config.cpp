/*
 * Builds the YAML text by appending sections in a fixed order; each extra string lands in the
 * section just written, so its own indentation must fit there.
 */
#include "ravik_config.h"

#include <fmt/format.h>

namespace testsupport {

std::string RavikConfig::yaml() const {
  std::string out = identity;
  if (logLevel) out += fmt::format("log:\n  level: {}\n", *logLevel);
  out += fmt::format("driverGrpc:\n  host: 127.0.0.1\n  port: {}\n  waitTime: 200ms\n", managerPort);
  out += grpcExtra;
  out += fmt::format("mq:\n  mqtt:\n    host: 127.0.0.1\n    port: {}\n", brokerPort);
  // Four-space lines go before the two-space ones of mqExtra, which end the mqtt mapping.
  out += mqttExtra;
  out += mqExtra;
  if (unitPort != 0) {
    out += fmt::format("server:\n  port: {}\n", unitPort);
    if (!loginTimeout.empty()) out += fmt::format("  loginTimeout: {}\n", loginTimeout);
    if (trace) out += fmt::format("  trace: {}\n", *trace);
    if (!reconfigure.empty()) out += fmt::format("  reconfigure: {}\n", reconfigure);
    out += serverExtra;
  }
  if (metricsPort != 0) {
    out += "metrics:\n";
    if (metricsEnabled) out += "  enable: true\n";
    out += fmt::format("  port: {}\n", metricsPort);
    // Quoted so that a token like 123 stays a string.
    if (!metricsToken.empty()) out += fmt::format("  token: \"{}\"\n", metricsToken);
    out += metricsExtra;
  }
  out += sections;
  return out;
}

}  // namespace testsupport
