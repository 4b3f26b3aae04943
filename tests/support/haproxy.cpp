#include "haproxy.h"

#include <unistd.h>

#include <stdexcept>
#include <thread>

#include <fmt/format.h>

namespace testsupport {

namespace {

std::string haproxyBinary() {
  for (const char* p : {"/usr/sbin/haproxy", "/usr/bin/haproxy"}) {
    if (::access(p, X_OK) == 0) return p;
  }
  return "haproxy";
}

std::vector<HaProxyListener> oneServerEach(int backend, const std::vector<std::string>& forms) {
  std::vector<HaProxyListener> out;
  for (const auto& form : forms) out.push_back({{{backend, 0}}, form});
  return out;
}

}  // namespace

HaProxy::HaProxy(int backend, const std::vector<std::string>& forms) : HaProxy(oneServerEach(backend, forms)) {}

HaProxy::HaProxy(const std::vector<HaProxyListener>& listeners) {
  // Connections live as long as the test's units: no idle time-out cuts them.
  // A refused connect is tried again on another server at once.
  std::string cfg =
      "global\n  maxconn 2000\n"
      "defaults\n  mode tcp\n  timeout connect 5s\n  timeout client 1h\n  timeout server 1h\n"
      "  retries 3\n  option redispatch 1\n";
  for (size_t i = 0; i < listeners.size(); ++i) {
    ports_.push_back(freePort());
    cfg += fmt::format("frontend units{0}\n  bind 127.0.0.1:{1}\n  default_backend ravik{0}\n", i, ports_.back());
    cfg += fmt::format("backend ravik{}\n  balance roundrobin\n", i);
    const auto& servers = listeners[i].servers;
    for (size_t s = 0; s < servers.size(); ++s) {
      cfg += fmt::format("  server ravik{} 127.0.0.1:{} {}", s, servers[s].port, listeners[i].form);
      if (servers[s].checkPort != 0)
        cfg += fmt::format(" check port {} inter 250ms fall 1 rise 2", servers[s].checkPort);
      cfg += "\n";
    }
  }
  dir_.write("haproxy.cfg", cfg);
  Process::Options opts;
  opts.argv = {haproxyBinary(), "-db", "-f", dir_.file("haproxy.cfg")};
  opts.stdoutPath = dir_.file("stdout");
  opts.stderrPath = dir_.file("stderr");
  proc_ = std::make_unique<Process>(std::move(opts));
  // Its own listeners, read from its descriptors: a test connection would
  // be relayed to the backend and count there as a unit that dialled in.
  const bool up = waitFor(
      [&] {
        const std::set<int> listening = listeningPorts(proc_->pid());
        for (int p : ports_)
          if (!listening.count(p)) return false;
        return true;
      },
      std::chrono::seconds(10));
  if (!up) {
    const std::string log = proc_->stderrText();
    proc_->killTree();
    throw std::runtime_error("haproxy did not start: " + log);
  }
}

HaProxy::~HaProxy() {
  if (proc_) proc_->killTree();
}

}  // namespace testsupport
