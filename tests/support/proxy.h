#pragma once
// A loopback TCP relay between a client and a broker that a test can cut
// (every relayed connection closed, new ones hung up at once) and restore: a
// broker that went away and came back, without touching the shared broker.
// It can also stall: the client's bytes are no longer read, as from a broker
// that stopped reading, so the client's socket fills up and its writes wait.

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace testsupport {

class Proxy {
 public:
  explicit Proxy(int targetPort);
  ~Proxy();
  Proxy(const Proxy&) = delete;
  Proxy& operator=(const Proxy&) = delete;

  int port() const { return port_; }
  void cut();
  void restore();
  // Stops reading what the client sends (the broker's answers still flow);
  // resume() reads and relays again.
  void stall();
  void resume();

 private:
  struct Pair {
    int client = -1;
    int server = -1;
    std::thread relay;
  };
  void listen();
  void acceptLoop();
  static void relay(int client, int server, const std::atomic<bool>& stop, const std::atomic<bool>& stalled);
  void closeAll();

  const int target_;
  int port_ = 0;
  int listener_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<bool> refusing_{false};
  std::atomic<bool> stalled_{false};
  std::mutex mu_;
  std::vector<std::unique_ptr<Pair>> pairs_;
  std::thread acceptor_;
};

}  // namespace testsupport
