#pragma once
// A private mosquitto broker on a free loopback port, for tests that need a
// real MQTT peer. It can be stopped and started again on the same port to
// show how clients live through a broker restart.

#include <map>
#include <memory>
#include <string>

#include "process.h"

namespace testsupport {

struct MosquittoOptions {
  int port = 0;  // 0: a free port
  // A TLS listener with this certificate and key; empty: plain text.
  std::string certFile;
  std::string keyFile;
  // With `requireCertificate`, clients must show a certificate this CA signed.
  std::string caFile;
  bool requireCertificate = false;
  // User name -> password; when given, anonymous clients are refused.
  std::map<std::string, std::string> users;
};

class Mosquitto {
 public:
  using Options = MosquittoOptions;
  // Starts the broker and waits until it accepts connections. Throws
  // std::runtime_error when it does not come up.
  explicit Mosquitto(const Options& options);
  explicit Mosquitto(int port = 0) : Mosquitto(withPort(port)) {}
  ~Mosquitto();
  Mosquitto(const Mosquitto&) = delete;
  Mosquitto& operator=(const Mosquitto&) = delete;

  int port() const { return port_; }
  // A plain listener without login for the test's own observers when the
  // main one is guarded (TLS or users); port() otherwise.
  int observerPort() const { return observerPort_; }
  std::string host() const { return "127.0.0.1"; }
  bool running() const { return proc_ != nullptr; }

  // Ends the broker by its process id and waits for it to be gone.
  void stop();
  // Starts it again on the same port.
  void start();
  // The broker's own log (connections, refusals, TLS errors).
  std::string log() const;

 private:
  static Options withPort(int port) {
    Options o;
    o.port = port;
    return o;
  }
  TempDir dir_;
  int port_;
  int observerPort_ = 0;
  std::unique_ptr<Process> proc_;
};

}  // namespace testsupport
