#pragma once
// Many simulated units in one process, on one io_context run by a few
// threads. Each unit runs on a strand of its own.

#include <asio/io_context.hpp>
#include <memory>
#include <thread>
#include <vector>

#include "unit.h"

namespace unitsim {

struct FleetOptions {
  std::string host = "127.0.0.1";
  uint16_t port = 58588;
  std::string source;  // the local address every unit connects from; empty: any
  // The phone of unit i: the pattern with "{}" (fmt syntax, e.g. "1380000{:04}")
  // filled with first + i; a pattern without "{" is used as it is.
  std::string phonePattern;
  unsigned units = 1;
  unsigned first = 0;
  RegisterMap registers;
  Fault fault;
  unsigned faultEvery = 1;
  Millis reconnect{0};
  std::shared_ptr<FrameLog> log;
  unsigned threads = 1;
  // Logins per second: units start one after another at this pace
  // (a login storm at a given rate); 0: all at once.
  double rate = 0;
};

common::Result<std::string> phoneFor(const std::string& pattern, unsigned index);

class Fleet {
 public:
  explicit Fleet(FleetOptions opts);
  ~Fleet();
  Fleet(const Fleet&) = delete;
  Fleet& operator=(const Fleet&) = delete;

  // Builds the units and starts the threads; fails on a bad phone pattern.
  common::Status start();
  void stop();

  const std::vector<std::shared_ptr<Unit>>& units() const { return units_; }
  size_t loggedIn() const;
  uint64_t requests() const;
  uint64_t logins() const;
  uint64_t failedAttempts() const;

 private:
  FleetOptions opts_;
  asio::io_context io_;
  std::vector<std::shared_ptr<Unit>> units_;
  std::vector<std::thread> threads_;
  bool stopped_ = false;
};

}  // namespace unitsim
