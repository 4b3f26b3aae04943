#pragma once
// A loopback TCP relay between the connector and the broker that a test can
// cut (every relayed connection closed, new ones hung up at once) and restore: a
// broker that went away and came back, without touching the shared broker.

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace rabbittest {

class Proxy {
 public:
  explicit Proxy(int targetPort);
  ~Proxy();
  Proxy(const Proxy&) = delete;
  Proxy& operator=(const Proxy&) = delete;

  int port() const { return port_; }
  void cut();
  void restore();

 private:
  struct Pair {
    int client = -1;
    int server = -1;
    std::thread relay;
  };
  void listen();
  void acceptLoop();
  static void relay(int a, int b, const std::atomic<bool>& stop);
  void closeAll();

  const int target_;
  int port_ = 0;
  int listener_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<bool> refusing_{false};
  std::mutex mu_;
  std::vector<std::unique_ptr<Pair>> pairs_;
  std::thread acceptor_;
};

}  // namespace rabbittest
