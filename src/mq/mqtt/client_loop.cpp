#include "mq/mqtt/client_loop.h"

#include <mosquitto.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <stdexcept>

namespace mq::mqtt {

namespace {

// The longest wait for the socket: the keep-alive is checked once a second.
constexpr int kTurnMillis = 1000;

}  // namespace

ClientLoop::ClientLoop(mosquitto* client, Retry retry, std::function<void()> afterTurn)
    : client_(client), retry_(retry), afterTurn_(std::move(afterTurn)) {
  wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wakeFd_ < 0) throw std::runtime_error("MQTT client: cannot make its wake-up descriptor");
}

ClientLoop::~ClientLoop() {
  stop();
  ::close(wakeFd_);
}

void ClientLoop::start() {
  thread_ = std::thread([this] { run(); });
}

void ClientLoop::flush() {
  writeRequested_.store(true);
  if (waitingForRoom_.load()) return;
  // Whoever holds the lock writes our packets too, or sees the request once
  // it lets go (see run()) and writes again.
  while (writeRequested_.load() && ioMu_.try_lock()) {
    writeRequested_.store(false);
    bool heldBack = false;
    if (mosquitto_socket(client_) >= 0) {
      mosquitto_loop_write(client_, 1);
      heldBack = mosquitto_socket(client_) >= 0 && mosquitto_want_write(client_);
      if (heldBack) waitingForRoom_.store(true);
    }
    ioMu_.unlock();
    if (heldBack) {
      wake();
      return;
    }
  }
}

void ClientLoop::wake() {
  const uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wakeFd_, &one, sizeof one);
}

void ClientLoop::stopReconnecting() {
  reconnecting_.store(false);
  stopCv_.notify_all();
}

void ClientLoop::stop() {
  {
    std::lock_guard lk(stopMu_);
    stop_ = true;
  }
  stopCv_.notify_all();
  wake();
  if (thread_.joinable()) thread_.join();
}

bool ClientLoop::stopping() {
  std::lock_guard lk(stopMu_);
  return stop_;
}

bool ClientLoop::pause(unsigned seconds) {
  std::unique_lock lk(stopMu_);
  return !stopCv_.wait_for(lk, std::chrono::seconds(seconds), [&] { return stop_; });
}

void ClientLoop::run() {
  unsigned failedTries = 0;
  bool wantWrite = true;  // the CONNECT
  while (!stopping()) {
    if (accepted_.exchange(false)) failedTries = 0;
    int fd;
    {
      std::lock_guard lk(ioMu_);
      fd = mosquitto_socket(client_);
    }
    if (fd >= 0) {
      turn(fd, wantWrite);
    } else if (reconnecting_.load()) {
      reconnect(failedTries);
      wantWrite = true;
    } else {
      std::unique_lock lk(stopMu_);
      stopCv_.wait(lk, [&] { return stop_; });
    }
    afterTurn_();
  }
}

void ClientLoop::turn(int fd, bool& wantWrite) {
  pollfd fds[2] = {{fd, static_cast<short>(POLLIN | (wantWrite ? POLLOUT : 0)), 0}, {wakeFd_, POLLIN, 0}};
  // A write asked for while this thread held the lock is done at once.
  ::poll(fds, 2, writeRequested_.load() ? 0 : kTurnMillis);
  if (fds[1].revents & POLLIN) {
    uint64_t count;
    [[maybe_unused]] auto n = ::read(wakeFd_, &count, sizeof count);
  }
  std::lock_guard lk(ioMu_);
  // A publisher's write may have found the connection broken and closed it.
  if (mosquitto_socket(client_) != fd) return;
  if (fds[0].revents & (POLLIN | POLLERR | POLLHUP)) {
    // A handshake that fails closes the connection without a disconnect
    // callback: the only sign of it is this code.
    if (int rc = mosquitto_loop_read(client_, 1); rc == MOSQ_ERR_TLS && dialFailed_) dialFailed_(rc);
  }
  writeRequested_.store(false);
  if (mosquitto_socket(client_) >= 0 && mosquitto_want_write(client_)) mosquitto_loop_write(client_, 1);
  if (mosquitto_socket(client_) >= 0) mosquitto_loop_misc(client_);
  wantWrite = mosquitto_socket(client_) >= 0 && mosquitto_want_write(client_);
  waitingForRoom_.store(wantWrite);
}

// Reconnecting starts after the shortest pause and waits longer after each
// failed try, with the square of the tries, up to the longest.
void ClientLoop::reconnect(unsigned& failedTries) {
  ++failedTries;
  const unsigned long grown = static_cast<unsigned long>(retry_.minSeconds) * failedTries * failedTries;
  const unsigned seconds = static_cast<unsigned>(std::min<unsigned long>(grown, retry_.maxSeconds));
  if (!pause(seconds)) return;
  // The dial blocks this thread only: publishers are refused without a
  // connection and never wait for the lock.
  std::lock_guard lk(ioMu_);
  if (!reconnecting_.load()) return;
  if (int rc = mosquitto_reconnect(client_); rc != MOSQ_ERR_SUCCESS && dialFailed_) dialFailed_(rc);
}

}  // namespace mq::mqtt
