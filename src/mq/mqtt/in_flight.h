#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "mq/mq.h"

namespace mq::mqtt {

// Publishes handed to the client and not yet written (or, at QoS 1, not yet
// acknowledged), oldest first. Each keeps its message, so that one that
// fails with its connection can be handed back whole. Messages leave almost
// always in the order they came, so this is a ring that keeps its slots (and
// their topics' and payloads' room) from one message to the next: a message
// handed over costs no allocation here.
class InFlight {
 public:
  struct Message {
    ReturningDone done;
    std::string topic;
    std::string payload;
  };

  void add(int mid, ReturningDone&& done, size_t bytes, std::string_view topic, std::string_view payload);
  // Takes the report of the message with this id out; false when it is not
  // here (it already failed with its connection).
  bool take(int mid, ReturningDone& done);
  // Takes every message out, oldest first.
  std::vector<Message> takeAll();

  size_t count() const { return live_; }
  size_t bytes() const { return bytes_; }

 private:
  struct Slot {
    int mid = 0;
    size_t bytes = 0;
    ReturningDone done;  // empty once taken
    std::string topic;
    std::string payload;
  };
  Slot& at(size_t k) { return slots_[(head_ + k) & (slots_.size() - 1)]; }
  void grow();
  void dropTakenAtHead();

  std::vector<Slot> slots_;  // a power of two long
  size_t head_ = 0;
  size_t used_ = 0;  // slots from the head on, taken ones between live ones included
  size_t live_ = 0;
  size_t bytes_ = 0;
};

}  // namespace mq::mqtt
