// A connector whose observer fails on connect or on loss. The test stops
// (and for "connect" restarts) the broker and expects this process to end
// with status 1.
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "mq/mqtt/mqtt.h"

namespace {

class FailingObserver : public mq::Callback {
 public:
  explicit FailingObserver(std::string mode) : mode_(std::move(mode)) {}
  common::Status Connect(mq::MQ&) override {
    if (mode_ == "connect") return common::fail("observer refused connect");
    return {};
  }
  common::Status Lost(mq::MQ&) override {
    if (mode_ == "lost") return common::fail("observer refused loss");
    return {};
  }

 private:
  std::string mode_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s HOST PORT connect|lost\n", argv[0]);
    return 2;
  }
  auto c = mq::NewMQTTClient(argv[1], std::stoi(argv[2]), "admin", "", 60, 20, 4);
  if (!c) {
    std::fprintf(stderr, "connect: %s\n", c.error().text().c_str());
    return 3;
  }
  c->mq->Callback(std::make_shared<FailingObserver>(argv[3]));
  std::printf("ready\n");
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::seconds(30));
  c->cleanUp();
  return 0;
}
