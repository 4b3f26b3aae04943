/*
 * One thread accepts clients, opens a connection to the target for each and starts a relay thread
 * for the pair. The control methods work through atomic flags that the threads look at between
 * short polls, so a change may take a moment to show. The mutex guards only the list of pairs.
 */
#include "proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace testsupport {

namespace {
sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  return a;
}
}  // namespace

Proxy::Proxy(int targetPort) : target_(targetPort) {
  listen();
  // Started last, so the port is known and listening once the constructor returns, and a throw
  // from listen() leaves no thread to join.
  acceptor_ = std::thread([this] { acceptLoop(); });
}

Proxy::~Proxy() {
  stop_ = true;
  // Joined before closeAll(), so that no pair can be added after the list is emptied.
  acceptor_.join();
  closeAll();
  ::close(listener_);
}

void Proxy::listen() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // port_ is still 0 here, so the kernel picks the port that is read back below.
  sockaddr_in a = loopback(port_);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0) {
    // Saved first, as close() may overwrite errno.
    int err = errno;
    ::close(fd);
    throw std::runtime_error(std::string("proxy: cannot listen: ") + std::strerror(err));
  }
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  listener_ = fd;
}

void Proxy::cut() {
  // Raised before the closing, so a client that reconnects on losing its connection is refused.
  refusing_ = true;
  closeAll();
}

void Proxy::restore() { refusing_ = false; }

void Proxy::stall() { stalled_ = true; }

void Proxy::resume() { stalled_ = false; }

void Proxy::closeAll() {
  std::vector<std::unique_ptr<Pair>> pairs;
  {
    std::lock_guard lk(mu_);
    // Taken out under the lock and joined without it, so the accept thread is not held up.
    pairs.swap(pairs_);
  }
  // The shutdown wakes a relay waiting on its sockets. Closing waits for the join, as a freed
  // descriptor number could be reused while the relay still works with it.
  for (auto& p : pairs) {
    ::shutdown(p->client, SHUT_RDWR);
    ::shutdown(p->server, SHUT_RDWR);
    p->relay.join();
    ::close(p->client);
    ::close(p->server);
  }
}

void Proxy::acceptLoop() {
  while (!stop_) {
    pollfd p{listener_, POLLIN, 0};
    // The 50 ms limit lets the loop notice stop_ when nobody connects.
    if (::poll(&p, 1, 50) <= 0) continue;
    int client = ::accept(listener_, nullptr, nullptr);
    if (client < 0) continue;
    if (refusing_) {  // cut off: hung up before a byte is exchanged
      ::close(client);
      continue;
    }
    int server = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback(target_);
    if (::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(client);
      ::close(server);
      continue;
    }
    auto pair = std::make_unique<Pair>();
    pair->client = client;
    pair->server = server;
    pair->relay = std::thread([client, server, this] { relay(client, server, stop_, stalled_); });
    std::lock_guard lk(mu_);
    pairs_.push_back(std::move(pair));
  }
}

// Copies both ways until either side ends, then ends both sides, so that
// each peer sees the other go away. While stalled the client's side is not
// polled, so its bytes stay unread in the socket.
void Proxy::relay(int a, int b, const std::atomic<bool>& stop, const std::atomic<bool>& stalled) {
  char buf[64 * 1024];
  pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
  bool open = true;
  while (open && !stop) {
    fds[0].fd = stalled ? -1 : a;  // a negative descriptor is skipped by poll
    fds[0].revents = 0;
    if (::poll(fds, 2, 100) <= 0) continue;
    for (int i = 0; i < 2 && open; ++i) {
      // Hang-ups and errors count too; recv then returns 0 or -1 and ends the relay.
      if (!fds[i].revents) continue;
      ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
      if (n <= 0) open = false;
      for (ssize_t off = 0; open && off < n;) {
        // send may take only part: if 4 of 10 bytes go, the next turn sends the other 6.
        // MSG_NOSIGNAL makes a closed peer an error instead of a SIGPIPE that could end the test
        // process.
        ssize_t w = ::send(fds[1 - i].fd, buf + off, static_cast<size_t>(n - off), MSG_NOSIGNAL);
        if (w <= 0) open = false;
        off += w;
      }
    }
  }
  ::shutdown(a, SHUT_RDWR);
  ::shutdown(b, SHUT_RDWR);
}

}  // namespace testsupport
