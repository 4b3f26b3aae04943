#pragma once
// Store and forward in front of a queue connector. While the broker is
// connected a publish goes straight through. A publish that fails for want
// of a connection is kept, and from then on every new message queues behind
// what is kept, so each device's messages still arrive in the order they
// were taken. A replay thread sends the kept messages again, oldest first,
// as soon as the connector takes them; once nothing is kept, publishes go
// straight through again. Failures that are not about the connection (a
// refusal by the broker) are reported as they come.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "mq/buffer/kept.h"
#include "mq/mq.h"

namespace mq::buffer {

struct Figures {
  uint64_t kept = 0;      // messages taken into the store
  uint64_t replayed = 0;  // kept messages the connector took later
  uint64_t dropped = 0;   // kept messages given up: bound, age
  uint64_t refused = 0;   // kept messages the broker refused at replay
  uint64_t backlogMessages = 0;
  uint64_t backlogBytes = 0;
  double backlogAgeSeconds = 0;  // how long the oldest kept message has waited
};

class StoreAndForward final : public MQ {
 public:
  // maxAge 0: no age limit.
  StoreAndForward(std::shared_ptr<MQ> inner, std::unique_ptr<Store> store, std::chrono::nanoseconds maxAge);
  ~StoreAndForward() override;

  void Callback(std::shared_ptr<mq::Callback> cb) override { inner_->Callback(std::move(cb)); }
  common::Status Consume(const common::Context& ctx, const TopicParams& topicParams, int splitN,
                         Handler handler) override {
    return inner_->Consume(ctx, topicParams, splitN, std::move(handler));
  }
  common::Status UnSubscription(const common::Context& ctx, const TopicParams& topicParams) override {
    return inner_->UnSubscription(ctx, topicParams);
  }
  // A message kept counts as published: success is reported when the
  // message is in the driver's keeping, not when the broker has it.
  common::Status Publish(const common::Context& ctx, const TopicParams& topicParams,
                         std::string_view payload) override;
  void PublishAsync(const TopicParams& topicParams, std::string_view payload, PublishDone done) override;
  // A message kept in memory waits for nothing; one kept on disk waits for
  // its file, which the io threads must not.
  bool PublishesWithoutWaiting() const override {
    return inner_->PublishesWithoutWaiting() && !store_->keepsOnDisk();
  }

  // Told of each kept message the broker refuses at replay, on the replay
  // thread once the connector has answered for its batch (so it may
  // publish): its success was reported when it was kept, and this is where
  // the refusal is found.
  using RefusedAtReplay =
      std::function<void(const TopicParams& topic, std::string_view payload, const common::Error& why)>;
  void onRefusedAtReplay(RefusedAtReplay tell);

  // Stops the replay; what is still kept stays in the store. Messages handed
  // back afterwards (by the connector's own clean-up) are still kept.
  void stopReplay();
  Figures figures() const;

 private:
  // Keeps the message (taking the payload). `refused`: the connector handed
  // it back; otherwise it queues behind the backlog, and false means there
  // is no backlog any more and the caller publishes it directly.
  bool keep(TopicParams topic, std::string payload, uint64_t seq, bool refused);
  void replayLoop();
  // Sends one batch; false when the connection was not there for all of it.
  bool replayBatch();
  void expireOld();
  void noteDropped(uint64_t n, const char* why);

  const std::shared_ptr<MQ> inner_;
  const std::unique_ptr<Store> store_;
  const std::chrono::nanoseconds maxAge_;

  // True from the first kept message until the backlog is empty again; read
  // on every publish without a lock.
  std::atomic<bool> holding_{false};
  std::atomic<uint64_t> nextSeq_;

  mutable std::mutex mu_;  // guards store_ and the episode below
  std::condition_variable cv_;
  bool stopping_ = false;
  std::chrono::steady_clock::time_point episodeStart_;
  uint64_t episodeKept_ = 0;
  uint64_t episodeDropped_ = 0;
  bool dropLogged_ = false;
  RefusedAtReplay refusedAtReplay_;

  std::atomic<uint64_t> kept_{0};
  std::atomic<uint64_t> replayed_{0};
  std::atomic<uint64_t> dropped_{0};
  std::atomic<uint64_t> refused_{0};

  std::chrono::steady_clock::time_point lastSync_{};  // replay thread only
  std::thread replayer_;
};

// Wraps the connector in a store-and-forward buffer; the clean-up stops the
// replay, then runs the connector's own clean-up.
struct Buffered {
  Connector connector;
  std::shared_ptr<StoreAndForward> buffer;
};
common::Result<Buffered> withBuffer(Connector inner, const BufferConfig& cfg);

}  // namespace mq::buffer
