#pragma once
// A private HAProxy in TCP mode: a layer-4 balancer in front of the unit
// port of one or several backends, as operators put one in front of the
// unit port. Each listener relays with the PROXY header of its form
// ("send-proxy": v1 text, "send-proxy-v2": binary), on a free loopback
// port. Run in the foreground (-db) and ended by its process id.

#include <memory>
#include <string>
#include <vector>

#include "process.h"

namespace testsupport {

// One backend process behind the balancer.
struct HaProxyServer {
  int port = 0;  // its unit port
  // Health-checked by a TCP connect to this port (its metrics listener:
  // a check on the unit port would read as a failed login there); 0: none.
  int checkPort = 0;
};

// One listener: round robin over its servers, each connection relayed with
// the header of `form`. A connection to a server that refuses it is sent to
// another (redispatch), as a balancer does while its check has not yet seen
// the server go.
struct HaProxyListener {
  std::vector<HaProxyServer> servers;
  std::string form;
};

class HaProxy {
 public:
  // One listener per entry of `forms`, each relaying to 127.0.0.1:backend.
  // Throws std::runtime_error when it does not come up.
  HaProxy(int backend, const std::vector<std::string>& forms);
  explicit HaProxy(const std::vector<HaProxyListener>& listeners);
  ~HaProxy();
  HaProxy(const HaProxy&) = delete;
  HaProxy& operator=(const HaProxy&) = delete;

  // The port of listener i.
  int port(size_t i) const { return ports_.at(i); }
  pid_t pid() const { return proc_->pid(); }

 private:
  TempDir dir_;
  std::vector<int> ports_;
  std::unique_ptr<Process> proc_;
};

}  // namespace testsupport
