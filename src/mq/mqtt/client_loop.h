#pragma once
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

struct mosquitto;

namespace mq::mqtt {

// Drives a libmosquitto client without the library's own network thread.
//
// A thread that publishes writes the client's queued packets itself, right
// after handing them over: one `write` and no other thread woken. The
// library's own loop would instead wake its thread for every message (a byte
// through a socket pair, a `pselect`, a read) and write from there. The loop's
// network thread reads the broker's packets, writes what a full socket held
// back, keeps the connection alive and reconnects after a loss.
class ClientLoop {
 public:
  struct Retry {
    unsigned minSeconds;
    unsigned maxSeconds;
  };
  // `afterTurn` runs on the network thread after each of its turns, outside
  // the loop's lock: the connector reports there what the turn completed.
  ClientLoop(mosquitto* client, Retry retry, std::function<void()> afterTurn);
  ~ClientLoop();
  ClientLoop(const ClientLoop&) = delete;
  ClientLoop& operator=(const ClientLoop&) = delete;

  // Starts the network thread; the client has dialled and queued its CONNECT.
  void start();
  // Writes what the client has queued, on this thread. Never waits: when
  // another thread is writing or the socket is full, that thread or the
  // network thread writes it.
  void flush();
  // The network thread writes what is queued, soon.
  void wake();
  // Called on the network thread with the client's code when a redial fails
  // (errno still holds a socket error's reason), and when the TLS handshake
  // of a new connection fails, which the client reports to no callback.
  // Set before start().
  void onDialFailed(std::function<void(int)> fn) { dialFailed_ = std::move(fn); }
  // A connection was accepted: the next loss retries after the shortest pause.
  void connectionAccepted() { accepted_.store(true); }
  // No more reconnecting; the network thread waits for stop().
  void stopReconnecting();
  // Ends the network thread. The client's connection is left as it is.
  void stop();
  // Runs `fn` while no other thread is inside the client's network calls.
  template <class Fn>
  void withClientIdle(Fn fn) {
    std::lock_guard lk(ioMu_);
    fn();
  }

 private:
  void run();
  // One turn with a connection: wait for the socket, then read, write and
  // keep alive. `wantWrite` asks to wait for room to write as well.
  void turn(int fd, bool& wantWrite);
  void reconnect(unsigned& failedTries);
  // Waits `seconds` unless stopped; false when stopped.
  bool pause(unsigned seconds);
  bool stopping();

  mosquitto* const client_;
  const Retry retry_;
  const std::function<void()> afterTurn_;
  std::function<void(int)> dialFailed_;

  // One thread at a time inside the client's network calls: a reading
  // thread that finds the connection broken closes its socket, and a writer
  // on another thread could then write to whatever took that descriptor.
  std::mutex ioMu_;
  // A publisher asked for a write that no thread has done yet.
  std::atomic<bool> writeRequested_{false};
  // The socket was full: the network thread writes once it takes more.
  std::atomic<bool> waitingForRoom_{false};
  std::atomic<bool> accepted_{false};
  std::atomic<bool> reconnecting_{true};

  int wakeFd_ = -1;
  std::mutex stopMu_;
  std::condition_variable stopCv_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace mq::mqtt
