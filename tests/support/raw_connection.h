#pragma once
// A bare TCP client on 127.0.0.1, for tests that speak to the driver's unit
// port by hand: a login, a connection that says nothing, one that hangs up.

#include <string>

namespace testsupport {

class RawConnection {
 public:
  // Connects at once; reads wait at most 8 s. `source`: the local address
  // to connect from (127.0.0.2, …: loopback has the whole 127.0.0.0/8);
  // empty: the system's choice.
  explicit RawConnection(int port, const std::string& source = "");
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return connected_; }
  void send(const std::string& s);
  // One read: what arrives before the peer closes (0) or the read times
  // out (-1); otherwise the byte count, with the bytes in `out`.
  long receive(std::string& out);
  // Sends `phone` and reads the answer: "OK", or empty when the driver
  // closed the connection instead.
  std::string login(const std::string& phone);

 private:
  int fd_;
  bool connected_ = false;
};

}  // namespace testsupport
