#pragma once
// Several ravik instances behind one address meet on the message broker they
// already share: control messages on topics of their own (never the
// platform's), authenticated with a shared key, versioned and given a
// deadline. Each member announces the phones it registers and drops; every
// member keeps the cluster's phone -> owner table from those announcements.
// A registration carries an epoch (a counter every member advances past the
// highest it has seen; ties go to the greater instance name), so two logins
// of one phone on two instances are settled without wall clocks: the older
// registration is retired by its instance. A command for a phone held
// elsewhere is forwarded to its owner, carried out there once and answered.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "host/contracts.h"
#include "host/entity/platform.h"
#include "mq/config.h"

namespace cluster {

using Clock = std::chrono::steady_clock;

// `cluster.*` settings, read and checked by the host's configuration.
struct Settings {
  bool enable = false;
  std::string name;         // members sharing it see each other
  std::string instance;     // this member's name; default: the host name
  std::string topicPrefix;  // first part of every control topic
  std::string secret;       // the shared key's bytes (from cluster.secretFile)
  std::chrono::milliseconds heartbeat{2000};
  std::chrono::milliseconds memberTimeout{6000};
  std::chrono::milliseconds forwardTimeout{10000};
};

// A phone's registration somewhere in the cluster.
struct Owner {
  std::string instance;
  uint64_t epoch = 0;
};

// What the members list shows of one member, this one included.
struct Member {
  std::string instance;
  bool self = false;
  size_t units = 0;             // phones it holds
  uint64_t generation = 0;      // of its start document
  std::string documentDigest;   // of its start document; differs: shown and logged
  std::chrono::system_clock::time_point lastHeartbeat;  // this member's clock when it arrived
};

// A command's answer as the platform's manager sees it: code 200 with the
// value, or 400 with the text.
struct Answer {
  int code = 200;
  driver::Value value;
  std::string text;
};

// What the cluster asks of this instance. Called on the cluster's own
// threads, never on an io thread.
class Local {
 public:
  virtual ~Local() = default;
  // Another member registered `phone` later than this instance's
  // registration `epoch`: retire that registration (close the connection,
  // stop polling), unless the phone has registered here again since.
  virtual void retire(const std::string& phone, uint64_t epoch) = 0;
  // Carries out a command forwarded by another member, for a phone this
  // instance holds; blocks until done or `deadline`.
  virtual Answer carryOut(const entity::Command& cmd, Clock::time_point deadline) = 0;
  // The phones this instance holds with their epochs, for a member that
  // joins late and asks.
  virtual std::vector<std::pair<std::string, uint64_t>> heldPhones() const = 0;
};

// Counters for /metrics.
struct Figures {
  uint64_t sent = 0, received = 0;
  uint64_t rejectedKey = 0;       // wrong or missing authentication
  uint64_t rejectedLate = 0;      // past their deadline
  uint64_t rejectedVersion = 0;   // a version this release does not speak
  uint64_t forwarded = 0, forwardFailed = 0, carriedOut = 0;
  uint64_t retired = 0;           // local registrations retired by a later one elsewhere
};

class Cluster {
 public:
  virtual ~Cluster() = default;
  // A phone registered here: returns the registration's epoch, announced
  // to every member.
  virtual uint64_t registered(const std::string& phone) = 0;
  // A registration here ended (connection retired or closed for good).
  virtual void dropped(const std::string& phone, uint64_t epoch) = 0;
  // The member that holds `phone`, this one included; none: no member does.
  virtual std::optional<Owner> ownerOf(const std::string& phone) const = 0;
  // Forwards `cmd` for `phone` to `owner` and waits for its answer, at most
  // until `deadline` or cluster.forwardTimeout. Never retried once sent.
  // Fails with a clear text when the broker is away or no answer came.
  virtual Answer forward(const Owner& owner, const std::string& phone, const entity::Command& cmd,
                         Clock::time_point deadline) = 0;
  // The start document in force, announced with every heartbeat.
  virtual void setDocument(uint64_t generation, const std::string& digest) = 0;
  virtual std::vector<Member> members() const = 0;
  virtual Figures figures() const = 0;
  virtual const std::string& instance() const = 0;
  // Announces that this member leaves and drops its phones; at SIGTERM.
  virtual void leave() = 0;
};

// Joins the cluster on a connection of its own to the broker `mq` names
// (its own client identity, so it never disturbs the platform's link), and
// waits one heartbeat for members that answer: a live member with this
// instance's name fails the start with a clear text.
common::Result<std::unique_ptr<Cluster>> join(const Settings& settings, const mq::Config& mq, Local& local);

}  // namespace cluster
