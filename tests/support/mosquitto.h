#pragma once
// A private mosquitto broker on a free loopback port, for tests that need a
// real MQTT peer. It can be stopped and started again on the same port to
// show how clients live through a broker restart.

#include <memory>
#include <string>

#include "process.h"

namespace testsupport {

class Mosquitto {
 public:
  // Starts the broker on `port` (0: a free port) and waits until it accepts
  // connections. Throws std::runtime_error when it does not come up.
  explicit Mosquitto(int port = 0);
  ~Mosquitto();
  Mosquitto(const Mosquitto&) = delete;
  Mosquitto& operator=(const Mosquitto&) = delete;

  int port() const { return port_; }
  std::string host() const { return "127.0.0.1"; }
  bool running() const { return proc_ != nullptr; }

  // Ends the broker by its process id and waits for it to be gone.
  void stop();
  // Starts it again on the same port.
  void start();

 private:
  TempDir dir_;
  int port_;
  std::unique_ptr<Process> proc_;
};

}  // namespace testsupport
