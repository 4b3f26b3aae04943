#include "mosquitto.h"

#include <unistd.h>

#include <chrono>
#include <stdexcept>

namespace testsupport {

namespace {
// The package installs the broker outside a normal user's PATH.
std::string mosquittoBinary() {
  for (const char* p : {"/usr/sbin/mosquitto", "/usr/bin/mosquitto"}) {
    if (::access(p, X_OK) == 0) return p;
  }
  // Left to the PATH search of execvp.
  return "mosquitto";
}
}  // namespace

Mosquitto::Mosquitto(const Options& options) : port_(options.port > 0 ? options.port : freePort()) {
  const bool guarded = !options.certFile.empty() || !options.users.empty();
  std::string conf = "persistence false\n";
  // As root the broker drops to its own user before it reads certificates
  // and the password file, which then cannot be read in our private folder.
  if (::getuid() == 0) conf += "user root\n";
  conf += "log_dest stdout\nlog_type error\nlog_type warning\nlog_type notice\nlog_type information\n";
  // A guarded listener's settings are its own, so that the plain one for
  // the test's observers stays open.
  if (guarded) conf += "per_listener_settings true\n";
  conf += "listener " + std::to_string(port_) + " 127.0.0.1\n";
  if (!options.certFile.empty()) {
    conf += "certfile " + options.certFile + "\nkeyfile " + options.keyFile + "\ntls_version tlsv1.2\n";
    if (!options.caFile.empty()) conf += "cafile " + options.caFile + "\n";
    if (options.requireCertificate) conf += "require_certificate true\n";
  }
  if (options.users.empty()) {
    conf += "allow_anonymous true\n";
  } else {
    const std::string passwords = dir_.file("passwords");
    dir_.write("passwords", "");
    for (const auto& [user, password] : options.users) {
      Process::Options o;
      o.argv = {"mosquitto_passwd", "-b", passwords, user, password};
      RunResult r = run(o);
      if (r.status != 0) throw std::runtime_error("mosquitto_passwd failed: " + r.err + r.out);
    }
    conf += "allow_anonymous false\npassword_file " + passwords + "\n";
  }
  observerPort_ = port_;
  if (guarded) {
    observerPort_ = freePort();
    conf += "listener " + std::to_string(observerPort_) + " 127.0.0.1\nallow_anonymous true\n";
  }
  dir_.write("mosquitto.conf", conf);
  start();
}

std::string Mosquitto::log() const { return readFile(dir_.file("stdout")); }

Mosquitto::~Mosquitto() { stop(); }

void Mosquitto::start() {
  if (proc_) return;
  Process::Options opts;
  opts.argv = {mosquittoBinary(), "-c", dir_.file("mosquitto.conf")};
  opts.stdoutPath = dir_.file("stdout");
  opts.stderrPath = dir_.file("stderr");
  proc_ = std::make_unique<Process>(std::move(opts));
  if (!waitForPort(port_, std::chrono::seconds(10)) || !waitForPort(observerPort_, std::chrono::seconds(10))) {
    std::string log = proc_->stderrText();
    proc_.reset();
    throw std::runtime_error("mosquitto did not start on port " + std::to_string(port_) + ": " + log);
  }
}

void Mosquitto::stop() {
  if (!proc_) return;
  proc_->killTree();
  proc_.reset();
}

}  // namespace testsupport
