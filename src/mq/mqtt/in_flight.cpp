/*
 * Queues publishes in a ring and releases each report by message id. A message taken out of order
 * leaves a hole that counts in used_ but not in live_ until all older ones are gone. Nothing here
 * locks, so callers must serialize the calls.
 */
#include "mq/mqtt/in_flight.h"

#include <utility>

namespace mq::mqtt {

namespace {
constexpr size_t kFirstSlots = 64;
// A slot keeps the room of ordinary messages (points, device-log lines);
// one that held an unusually large message gives its room back.
constexpr size_t kKeptRoom = 16 * 1024;
}

void InFlight::add(int mid, ReturningDone&& done, size_t bytes, std::string_view topic, std::string_view payload) {
  if (used_ == slots_.size()) grow();
  Slot& slot = at(used_);
  slot.mid = mid;
  slot.bytes = bytes;
  slot.done = std::move(done);
  slot.topic.assign(topic);
  slot.payload.assign(payload);
  ++used_;
  ++live_;
  bytes_ += bytes;
}

bool InFlight::take(int mid, ReturningDone& done) {
  for (size_t k = 0; k < used_; ++k) {
    Slot& slot = at(k);
    // Ids repeat and a taken slot keeps its old one, so only a slot still holding a report may
    // match.
    if (slot.mid != mid || !slot.done) continue;
    done = std::move(slot.done);
    slot.done = nullptr;
    if (slot.payload.capacity() > kKeptRoom) std::string().swap(slot.payload);
    --live_;
    bytes_ -= slot.bytes;
    dropTakenAtHead();
    return true;
  }
  return false;
}

std::vector<InFlight::Message> InFlight::takeAll() {
  std::vector<Message> all;
  all.reserve(live_);
  for (size_t k = 0; k < used_; ++k) {
    Slot& slot = at(k);
    if (!slot.done) continue;
    all.push_back(Message{std::move(slot.done), std::move(slot.topic), std::move(slot.payload)});
    slot.done = nullptr;
  }
  head_ = used_ = live_ = bytes_ = 0;
  return all;
}

void InFlight::dropTakenAtHead() {
  // If the second of three is taken first, used_ stays 3; taking the first then drops two slots.
  while (used_ > 0 && !at(0).done) {
    head_ = (head_ + 1) & (slots_.size() - 1);
    --used_;
  }
  if (used_ == 0) head_ = 0;
}

void InFlight::grow() {
  std::vector<Slot> bigger(slots_.empty() ? kFirstSlots : slots_.size() * 2);
  // Unwraps the ring with the oldest at index 0, since the new size changes the mask in at().
  for (size_t k = 0; k < used_; ++k) bigger[k] = std::move(at(k));
  slots_ = std::move(bigger);
  head_ = 0;
}

}  // namespace mq::mqtt
