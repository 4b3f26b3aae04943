#pragma once
// One opened request stream, shared by its receive loop and the request
// tasks that answer on it. Sends are made one at a time; once the receive
// loop has finished the call, later sends fail instead of touching it.

#include <memory>
#include <mutex>

#include <grpcpp/client_context.h>
#include <grpcpp/support/sync_stream.h>

#include "common/error.h"
#include "host/session/grpc_context.h"

namespace driver {

template <class Req, class Res>
class Stream {
 public:
  grpc::ClientContext call;
  std::unique_ptr<grpc::ClientReaderWriter<Res, Req>> rw;

  common::Status send(const Res& msg) {
    std::lock_guard lock(mu_);
    if (finished_) return common::fail("send on a closed stream");
    if (!rw->Write(msg)) return common::fail("EOF");
    return {};
  }

  // Half-closes the sending side and collects the call's status. `closeOk`
  // tells whether the half-close went through.
  grpc::Status finish(bool& closeOk) {
    std::lock_guard lock(mu_);
    finished_ = true;
    closeOk = rw->WritesDone();
    return rw->Finish();
  }

 private:
  std::mutex mu_;
  bool finished_ = false;
};

}  // namespace driver
