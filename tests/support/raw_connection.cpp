/*
 * Wraps one blocking IPv4 socket that is opened in the constructor and closed in the destructor.
 */
#include "raw_connection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testsupport {

RawConnection::RawConnection(int port, const std::string& source) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
  if (!source.empty()) {
    // The port stays 0, so the system picks a free one on that address.
    sockaddr_in from{};
    from.sin_family = AF_INET;
    if (inet_pton(AF_INET, source.c_str(), &from.sin_addr) != 1 ||
        ::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0)
      return;  // not connected
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  // Without this limit a read from a silent peer would block for good.
  timeval tv{8, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

RawConnection::~RawConnection() { ::close(fd_); }

void RawConnection::send(const std::string& s) { (void)::write(fd_, s.data(), s.size()); }

// Takes at most 64 bytes, so a longer answer needs further calls. On 0 or -1 `out` keeps its old
// content.
long RawConnection::receive(std::string& out) {
  char buf[64];
  const long n = ::read(fd_, buf, sizeof buf);
  if (n > 0) out.assign(buf, static_cast<size_t>(n));
  return n;
}

std::string RawConnection::login(const std::string& phone) {
  send(phone);
  std::string answer;
  return receive(answer) > 0 ? answer : std::string();
}

}  // namespace testsupport
