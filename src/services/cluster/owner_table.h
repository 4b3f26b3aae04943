#pragma once
// The cluster's phone -> owner table, kept by every member from the
// announcements it hears. Pure: no threads, no clock, no broker. The caller
// serialises access.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "services/cluster/cluster.h"

namespace cluster {

// The order of two registrations of one phone: the greater epoch wins, a tie
// goes to the greater instance name.
bool laterThan(const Owner& a, const Owner& b);

class OwnerTable {
 public:
  explicit OwnerTable(std::string self) : self_(std::move(self)) {}

  // The epoch of a registration here: past every epoch seen so far.
  Owner registerHere(const std::string& phone);

  // What an announcement did to the table.
  struct Outcome {
    bool taken = false;  // the announcement is the phone's owner now
    // This member's registration that the announcement beat: to retire.
    std::optional<uint64_t> retireHere;
  };
  // A registration announced by `owner.instance` (this member's own too).
  Outcome announce(const std::string& phone, const Owner& owner);

  // Removes the entry only while it is still this registration; true when
  // it was.
  bool drop(const std::string& phone, const Owner& owner);

  // Every phone of `instance` goes (it left or stopped answering); returns
  // them.
  std::vector<std::string> removeInstance(const std::string& instance);

  // Epochs heard in heartbeats count too: a member that registered nothing
  // for a while still moves the counter past its own.
  void observeEpoch(uint64_t epoch);

  std::optional<Owner> ownerOf(const std::string& phone) const;
  size_t countOf(const std::string& instance) const;
  std::vector<std::pair<std::string, uint64_t>> heldBy(const std::string& instance) const;
  uint64_t highestEpoch() const { return highest_; }

 private:
  std::string self_;
  uint64_t highest_ = 0;
  std::map<std::string, Owner> owners_;
};

}  // namespace cluster
