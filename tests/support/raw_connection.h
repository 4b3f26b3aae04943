#pragma once
// A bare TCP client on 127.0.0.1, for tests that speak to the driver's unit
// port by hand: a login, a connection that says nothing, one that hangs up.

#include <string>

namespace testsupport {

class RawConnection {
 public:
  // Connects at once; reads wait at most 8 s.
  explicit RawConnection(int port);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return connected_; }
  void send(const std::string& s);
  // One read: what arrives before the peer closes (0) or the read times
  // out (-1); otherwise the byte count, with the bytes in `out`.
  long receive(std::string& out);

 private:
  int fd_;
  bool connected_ = false;
};

}  // namespace testsupport
