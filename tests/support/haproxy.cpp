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

}  // namespace

HaProxy::HaProxy(int backend, const std::vector<std::string>& forms) {
  // Connections live as long as the test's units: no idle time-out cuts them.
  std::string cfg =
      "global\n  maxconn 2000\n"
      "defaults\n  mode tcp\n  timeout connect 5s\n  timeout client 1h\n  timeout server 1h\n";
  for (size_t i = 0; i < forms.size(); ++i) {
    ports_.push_back(freePort());
    cfg += fmt::format("frontend units{0}\n  bind 127.0.0.1:{1}\n  default_backend ravik{0}\n", i, ports_.back());
    cfg += fmt::format("backend ravik{0}\n  server ravik 127.0.0.1:{1} {2}\n", i, backend, forms[i]);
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
