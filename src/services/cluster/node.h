#pragma once
// This process's member of the cluster: the tables, the control channel,
// the heartbeat, the forwarded commands both ways.

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "services/cluster/announcement_order.h"
#include "services/cluster/channel.h"
#include "services/cluster/cluster.h"
#include "services/cluster/member_table.h"
#include "services/cluster/owner_table.h"
#include "services/cluster/protocol.h"
#include "services/cluster/worker.h"

namespace cluster {

class Node final : public Cluster {
 public:
  Node(Settings settings, Local& local, std::string boot);
  ~Node() override;

  // Connects, asks the others for their phones and waits one heartbeat for
  // them; fails when a live member has this instance's name.
  common::Status start(const mq::Config& mq);

  uint64_t registered(const std::string& phone) override;
  void dropped(const std::string& phone, uint64_t epoch) override;
  std::optional<Owner> ownerOf(const std::string& phone) const override;
  Answer forward(const Owner& owner, const std::string& phone, const entity::Command& cmd,
                 Clock::time_point deadline) override;
  void setDocument(uint64_t generation, const std::string& digest) override;
  std::vector<Member> members() const override;
  Figures figures() const override;
  const std::string& instance() const override { return settings_.instance; }
  void leave() override;

 private:
  struct Pending {
    std::optional<Answer> answer;
  };
  // A forwarded command this member carried out or is carrying out.
  struct Recent {
    std::optional<protocol::AnswerBody> answer;  // empty while in progress
    Clock::time_point kept;
  };

  common::Status awaitOwnEcho();
  protocol::Envelope envelope(std::string_view kind, Clock::duration life, std::string to = {},
                              std::string toBoot = {});
  common::Status send(const protocol::Envelope& env, Clock::time_point deadline);
  void sendLater(protocol::Envelope env);
  protocol::Heartbeat heartbeatBody() const;
  void sendHeartbeat(const std::string& to = {}, const std::string& toBoot = {});

  void receive(std::string_view payload);
  void handle(const protocol::Envelope& env);
  void onHeartbeat(const protocol::Envelope& env);
  void onHello(const protocol::Envelope& env);
  void onHeld(const protocol::Envelope& env);
  void onRegistered(const protocol::Envelope& env);
  void onDropped(const protocol::Envelope& env);
  void onLeave(const protocol::Envelope& env);
  void onCommand(const protocol::Envelope& env);
  void onAnswer(const protocol::Envelope& env);
  // Takes announced registrations and retires this member's beaten ones.
  void take(const protocol::Envelope& env, const std::vector<protocol::PhoneEpoch>& phones);
  // Under mu_: what a message tells of its sender; false: ignore it.
  bool noteMember(const protocol::Envelope& env, const MemberTable::Heard& heard);
  void answer(const protocol::Envelope& cmd, const protocol::AnswerBody& body);
  void forgetOld(Clock::time_point now);

  void heartbeatLoop();
  void expireMembers();

  const Settings settings_;
  Local& local_;
  const std::string boot_;
  std::atomic<uint64_t> seq_{0};

  mutable std::mutex mu_;
  OwnerTable owners_;
  MemberTable members_;
  AnnouncementOrder order_;
  uint64_t generation_ = 0;
  std::string digest_;
  bool echoed_ = false;         // heard one of its own messages: the subscription reads
  Clock::time_point lastEcho_;  // when it last heard one of its own messages
  bool joined_ = false;
  bool duplicate_ = false;  // heard this name from another start
  bool duplicateLogged_ = false;
  bool left_ = false;
  bool sendFailing_ = false;                // the outbox's last send failed; the outbox thread's own
  std::map<std::string, Pending> pending_;  // forwarded from here, by command id
  std::map<std::string, Recent> recent_;    // carried out here, by command id
  std::condition_variable answered_;

  struct Counters {
    std::atomic<uint64_t> sent{0}, received{0}, rejectedKey{0}, rejectedLate{0}, rejectedVersion{0};
    std::atomic<uint64_t> forwarded{0}, forwardFailed{0}, carriedOut{0}, retired{0};
  } counters_;

  std::mutex beatMu_;
  std::condition_variable beatCv_;
  bool stopping_ = false;
  std::thread beat_;

  // Declared last: their threads stop first and call into the above.
  std::unique_ptr<Worker> outbox_;    // announcements, in order
  std::unique_ptr<Worker> commands_;  // forwarded commands carried out here
  std::unique_ptr<Worker> inbox_;     // received messages, in order
  std::unique_ptr<Channel> channel_;
  std::atomic<Channel*> open_{nullptr};  // channel_ once it may be used
};

}  // namespace cluster
