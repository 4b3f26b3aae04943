#pragma once
// A message kept while the broker is away, and the store that holds kept
// messages until they are sent again.

#include <cstdint>
#include <string>
#include <vector>

#include "mq/mq.h"

namespace mq::buffer {

struct Kept {
  uint64_t seq = 0;       // order of publication; replay goes by it
  int64_t keptAtMs = 0;   // wall clock, so that the age survives a restart
  bool information = false;  // a device-log line: dropped before points and warnings
  TopicParams topic;
  std::string payload;
};

// Device-log lines ("logs" topics, also in the joined form the MQTT
// connector hands back) are information; points, warnings and recoveries
// are data.
bool isInformation(const TopicParams& topic);

// Bytes a kept message is counted for against a bound.
size_t keptBytes(const Kept& m);

struct StoreFigures {
  uint64_t messages = 0;
  uint64_t bytes = 0;
  int64_t oldestMs = 0;  // keptAtMs of the oldest message; 0 when empty
};

// Holds kept messages in publication order. Not safe for concurrent use:
// the forwarder serialises every call.
class Store {
 public:
  virtual ~Store() = default;
  // Keeps the message. When the bound would be passed, room is made by
  // dropping information first, oldest first, then the oldest data; returns
  // how many messages were dropped (the new one counts when it cannot fit).
  virtual uint64_t add(Kept&& m) = 0;
  // Up to n of the oldest messages, in publication order; they stay kept.
  virtual std::vector<Kept> peek(size_t n) = 0;
  // Forgets the messages of a peek that have been sent.
  virtual void remove(const std::vector<uint64_t>& seqs) = 0;
  // Drops every message kept before cutoffMs; returns how many.
  virtual uint64_t expire(int64_t cutoffMs) = 0;
  virtual bool empty() const = 0;
  virtual StoreFigures figures() const = 0;
  // The sequence number after the highest one kept (a store on disk starts
  // with what an earlier run left).
  virtual uint64_t nextSeq() const = 0;
  // Where and how much, for the log: "in memory, up to 256 MiB".
  virtual std::string describe() const = 0;
  // Forces what was written to stable storage (a store on disk).
  virtual void sync() {}
  // True when keeping a message writes to a file.
  virtual bool keepsOnDisk() const { return false; }
};

}  // namespace mq::buffer
