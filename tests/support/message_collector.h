#pragma once
// Collects what a message-queue consumer hands to its handler, from any
// thread, in arrival order. Tests wait for a count or take the messages one
// by one. Declare it before the connector that feeds it: handlers may run
// until the connector is gone.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

struct ReceivedMessage {
  std::string topic;
  std::vector<std::string> parts;
  std::string payload;
};

class MessageCollector {
 public:
  // The consumer's handler (the signature of mq::Handler).
  using Handler =
      std::function<void(const std::string& topic, const std::vector<std::string>& parts, std::string_view payload)>;

  Handler handler();
  void add(ReceivedMessage m);

  // True once at least `n` messages have arrived, false after `limit`.
  bool waitFor(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5));
  std::vector<ReceivedMessage> all() const;
  size_t size() const;
  // The first message next() has not given yet, waiting up to `limit`.
  std::optional<ReceivedMessage> next(std::chrono::milliseconds limit = std::chrono::seconds(5));

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<ReceivedMessage> messages_;
  size_t taken_ = 0;  // messages next() has given
};

}  // namespace testsupport
