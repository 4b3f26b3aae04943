#pragma once
// A private HAProxy in TCP mode: a layer-4 balancer in front of one
// backend port, as operators put one in front of the unit port. Each
// listener relays to the backend with the PROXY header of its form
// ("send-proxy": v1 text, "send-proxy-v2": binary), on a free loopback
// port. Run in the foreground (-db) and ended by its process id.

#include <memory>
#include <string>
#include <vector>

#include "process.h"

namespace testsupport {

class HaProxy {
 public:
  // One listener per entry of `forms`, each relaying to 127.0.0.1:backend.
  // Throws std::runtime_error when it does not come up.
  HaProxy(int backend, const std::vector<std::string>& forms);
  ~HaProxy();
  HaProxy(const HaProxy&) = delete;
  HaProxy& operator=(const HaProxy&) = delete;

  // The listener of `forms[i]`.
  int port(size_t i) const { return ports_.at(i); }
  pid_t pid() const { return proc_->pid(); }

 private:
  TempDir dir_;
  std::vector<int> ports_;
  std::unique_ptr<Process> proc_;
};

}  // namespace testsupport
