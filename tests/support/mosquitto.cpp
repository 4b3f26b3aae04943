/*
 * Writes the configuration once and runs the broker as a child process that start() and stop()
 * create and drop; a null proc_ means stopped. The port is fixed at construction, so clients find
 * a restarted broker where they left it.
 */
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

Mosquitto::Mosquitto(int port) : port_(port > 0 ? port : freePort()) {
  // Without persistence, retained messages and sessions are lost across stop() and start().
  dir_.write("mosquitto.conf", "listener " + std::to_string(port_) +
                                   " 127.0.0.1\n"
                                   "allow_anonymous true\n"
                                   "persistence false\n");
  start();
}

Mosquitto::~Mosquitto() { stop(); }

void Mosquitto::start() {
  if (proc_) return;
  Process::Options opts;
  opts.argv = {mosquittoBinary(), "-c", dir_.file("mosquitto.conf")};
  opts.stdoutPath = dir_.file("stdout");
  opts.stderrPath = dir_.file("stderr");
  proc_ = std::make_unique<Process>(std::move(opts));
  if (!waitForPort(port_, std::chrono::seconds(10))) {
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
