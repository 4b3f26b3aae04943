/*
 * Puts a store between publishers and a connector, so that a publish that fails for lack of a
 * connection is kept and sent later. Publishers read holding_ without a lock and either go to the
 * connector or into keep(), which checks the flag again under mu_. One replay thread expires,
 * syncs and sends batches from the store, and it clears holding_ once a peek finds nothing left.
 * mu_ guards the store and the episode counters and is released while a batch is out, so
 * publishers can go on keeping messages. Stop the replay before the connector is cleaned up.
 */
#include "mq/buffer/forwarder.h"

#include <fmt/format.h>

#include "logger/logger.h"
#include "mq/buffer/disk_store.h"
#include "mq/buffer/memory_store.h"

namespace mq::buffer {

namespace {

using namespace std::chrono_literals;

// Messages sent per replay step; the step waits until the connector has
// taken all of them, so a loss in the middle costs at most one batch sent
// twice.
constexpr size_t kReplayBatch = 2048;
// Pauses between replay attempts while the connector refuses.
constexpr auto kFirstRetry = 100ms;
// The pause doubles up to this: 100, 200, 400, 800, then 1000 ms, and starts again at 100 after a
// batch that went through.
constexpr auto kLongestRetry = 1s;
// How often the age limit is applied while nothing else happens.
constexpr auto kExpiryTick = 1s;
// How often a store on disk is synced while messages are kept.
constexpr auto kSyncEvery = 1s;

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// nextSeq_ continues from the store's number, so new messages sort behind those already there. It
// reads the member store_, which is declared before it and so is already set; the parameter has
// been moved from by then.
StoreAndForward::StoreAndForward(std::shared_ptr<MQ> inner, std::unique_ptr<Store> store,
                                 std::chrono::nanoseconds maxAge)
    : inner_(std::move(inner)), store_(std::move(store)), maxAge_(maxAge), nextSeq_(store_->nextSeq()) {
  if (!store_->empty()) {
    // Left by an earlier run: sent before anything new.
    holding_ = true;
    episodeStart_ = std::chrono::steady_clock::now();
    auto f = store_->figures();
    logger::Warnf("queue: {} messages kept by an earlier run ({} bytes), sending them first", f.messages, f.bytes);
  }
  // Started last, since the loop uses holding_ and the episode fields at once.
  replayer_ = std::thread([this] { replayLoop(); });
}

StoreAndForward::~StoreAndForward() { stopReplay(); }

// May be called again, as the destructor does after a clean-up: joinable() is false by then. The
// join waits for a batch in flight, because replayBatch() does not look at stopping_ while
// callbacks are outstanding.
void StoreAndForward::stopReplay() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (replayer_.joinable()) replayer_.join();
}

common::Status StoreAndForward::Publish(const common::Context& ctx, const TopicParams& topicParams,
                                        std::string_view payload) {
  // Taken before the outcome is known, so a message handed back late still carries its place: 7
  // returned after 8 was kept is stored as 7. Numbers of messages that went straight through are
  // gaps in the store.
  const uint64_t seq = nextSeq_.fetch_add(1, std::memory_order_relaxed);
  if (holding_.load(std::memory_order_acquire) && keep(topicParams, std::string(payload), seq, false)) return {};
  common::Status st = inner_->Publish(ctx, topicParams, payload);
  if (st || !isConnectionError(st.error())) return st;
  // With refused set, keep() returns true on every path, so its result needs no check.
  keep(topicParams, std::string(payload), seq, true);
  return {};
}

void StoreAndForward::PublishAsync(const TopicParams& topicParams, std::string_view payload, PublishDone done) {
  const uint64_t seq = nextSeq_.fetch_add(1, std::memory_order_relaxed);
  if (holding_.load(std::memory_order_acquire)) {
    if (keep(topicParams, std::string(payload), seq, false)) {
      done({});
      return;
    }
  }
  // The payload is not copied up front: when the connector could not send, it hands topic and
  // payload back in `back`, and they are moved into the store. The publisher then hears success.
  auto report = [this, seq, done = std::move(done)](common::Status st, std::optional<Unsent> back) {
    if (back) {
      keep(std::move(back->topic), std::move(back->payload), seq, true);
      done({});
      return;
    }
    done(std::move(st));
  };
  static_assert(ReturningDone::keepsInside<decltype(report)>, "a publish's report is handed on without allocating");
  inner_->PublishReturning(topicParams, payload, std::move(report));
}

bool StoreAndForward::keep(TopicParams topic, std::string payload, uint64_t seq, bool refused) {
  bool started = false;
  uint64_t dropped = 0;
  std::string where;
  {
    // replayBatch() clears holding_ under this same mutex after an empty peek. A message therefore
    // either gets in before that peek or is turned away here; it cannot land behind a replay that
    // has already ended.
    std::lock_guard lk(mu_);
    // The backlog emptied since the caller looked: it publishes directly.
    if (!refused && !holding_.load(std::memory_order_relaxed)) return false;
    Kept m;
    m.seq = seq;
    m.keptAtMs = nowMs();
    m.information = isInformation(topic);
    m.topic = std::move(topic);
    m.payload = std::move(payload);
    if (!holding_.load(std::memory_order_relaxed)) {
      holding_.store(true, std::memory_order_release);
      started = true;
      episodeStart_ = std::chrono::steady_clock::now();
      episodeKept_ = 0;
      episodeDropped_ = 0;
      dropLogged_ = false;
      where = store_->describe();
    }
    // The count can include the new message itself when it does not fit; the caller is still told
    // true, and the loss shows in the dropped figures.
    dropped = store_->add(std::move(m));
    ++episodeKept_;
  }
  kept_.fetch_add(1, std::memory_order_relaxed);
  if (started) logger::Warnf("queue: the broker is not connected; keeping messages {} until it is back", where);
  if (dropped) noteDropped(dropped, "the bound of kept messages was reached");
  cv_.notify_one();
  return true;
}

// Takes mu_ itself, so callers must have released it: the mutex is not recursive.
void StoreAndForward::noteDropped(uint64_t n, const char* why) {
  dropped_.fetch_add(n, std::memory_order_relaxed);
  bool first;
  {
    std::lock_guard lk(mu_);
    episodeDropped_ += n;
    first = !dropLogged_;
    dropLogged_ = true;
  }
  // Once per outage; the count goes on in the figures and in the line that
  // ends the outage.
  if (first)
    logger::Errorf("queue: dropping kept messages, {}: device-log lines first, then points and warnings, oldest first",
                   why);
}

void StoreAndForward::expireOld() {
  if (maxAge_ <= std::chrono::nanoseconds::zero()) return;
  // With a limit of 24 h (86,400,000 ms) and a clock at 1,000,000,000, messages kept before
  // 913,600,000 go.
  const int64_t cutoff = nowMs() - std::chrono::duration_cast<std::chrono::milliseconds>(maxAge_).count();
  uint64_t n;
  {
    std::lock_guard lk(mu_);
    n = store_->expire(cutoff);
  }
  if (n) noteDropped(n, "they are older than the age limit");
}

void StoreAndForward::replayLoop() {
  auto retry = kFirstRetry;
  while (true) {
    {
      std::unique_lock lk(mu_);
      // While a backlog is held the predicate is true at once and this does not pause; the pause
      // between failed attempts is the one at the end of the loop.
      cv_.wait_for(lk, kExpiryTick, [&] { return stopping_ || holding_.load(std::memory_order_relaxed); });
      if (stopping_) return;
      if (!holding_.load(std::memory_order_relaxed)) continue;
    }
    expireOld();
    if (auto now = std::chrono::steady_clock::now(); now - lastSync_ >= kSyncEvery) {
      lastSync_ = now;
      std::lock_guard lk(mu_);
      store_->sync();
    }
    if (replayBatch()) {
      retry = kFirstRetry;
      continue;
    }
    std::unique_lock lk(mu_);
    // Waits for stopping_ alone, so the notify of a newly kept message does not cut the pause
    // short.
    if (cv_.wait_for(lk, retry, [&] { return stopping_; })) return;
    retry = std::min<std::chrono::milliseconds>(retry * 2, kLongestRetry);
  }
}

// Peeks a batch, publishes it, waits for every answer, then removes what was answered. True means
// go on at once (all answered, or nothing left); false makes the loop pause.
bool StoreAndForward::replayBatch() {
  std::vector<Kept> batch;
  {
    std::unique_lock lk(mu_);
    batch = store_->peek(kReplayBatch);
    if (batch.empty()) {
      // Everything kept is sent: publishes go straight through again.
      holding_.store(false, std::memory_order_release);
      const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - episodeStart_).count();
      const uint64_t kept = episodeKept_, dropped = episodeDropped_;
      lk.unlock();
      logger::Infof("queue: backlog sent; {} messages were kept over {:.1f} s, {} of them dropped", kept, took,
                    dropped);
      return true;
    }
  }
  struct Outcomes {
    std::mutex mu;
    std::condition_variable cv;
    size_t pending;
    std::vector<char> returned;  // per message: 1 when handed back
    std::vector<std::pair<size_t, common::Error>> refused;  // message, the broker's reason
  };
  // Shared with the callbacks, since the last one may still be releasing the mutex when the waiter
  // below wakes and returns.
  auto out = std::make_shared<Outcomes>();
  out->pending = batch.size();
  out->returned.assign(batch.size(), 0);
  for (size_t i = 0; i < batch.size(); ++i) {
    Kept& m = batch[i];
    // The batch outlives every callback: this waits for all of them below.
    const TopicParams* topic = &m.topic;
    inner_->PublishReturning(m.topic, m.payload, [this, out, i, topic](common::Status st,
                                                                                  std::optional<Unsent> back) {
      // A refusal by the broker is final: returned[i] stays 0, so the message is removed like a
      // sent one and not tried again.
      if (!back && !st) {
        refused_.fetch_add(1, std::memory_order_relaxed);
        logger::Errorf("queue: a kept message to {} was refused by the broker: {}", join(*topic, "/"),
                       st.error().text());
      } else if (!back) {
        replayed_.fetch_add(1, std::memory_order_relaxed);
      }
      std::lock_guard lk(out->mu);
      if (!back && !st) out->refused.emplace_back(i, st.error());
      if (back) out->returned[i] = 1;
      if (--out->pending == 0) out->cv.notify_all();
    });
    // Refused at once: the rest would only overtake it, so it stays kept
    // with them.
    std::lock_guard lk(out->mu);
    // Of five messages with the second handed back at once, the last three are marked returned and
    // pending falls by 5 - 2 = 3; the wait then covers the first alone, if it is still unanswered.
    if (out->returned[i]) {
      for (size_t j = i + 1; j < batch.size(); ++j) out->returned[j] = 1;
      out->pending -= batch.size() - (i + 1);
      if (out->pending == 0) out->cv.notify_all();
      break;
    }
  }
  std::vector<uint64_t> sent;
  bool all = true;
  {
    std::unique_lock lk(out->mu);
    // There is no timeout, so this relies on the connector calling back once for each message it
    // was given.
    out->cv.wait(lk, [&] { return out->pending == 0; });
    for (size_t i = 0; i < batch.size(); ++i) {
      if (out->returned[i]) {
        all = false;
      } else {
        sent.push_back(batch[i].seq);
      }
    }
  }
  RefusedAtReplay tell;
  {
    std::lock_guard lk(mu_);
    // Publishers may have added messages during the send, and making room can have dropped some of
    // this batch, so `sent` may name messages already gone.
    store_->remove(sent);
    if (!out->refused.empty()) tell = refusedAtReplay_;
  }
  // Outside every lock: telling may publish (a device-log line), and that
  // publish may be kept behind the backlog.
  if (tell)
    for (const auto& [i, why] : out->refused) tell(batch[i].topic, batch[i].payload, why);
  return all;
}

void StoreAndForward::onRefusedAtReplay(RefusedAtReplay tell) {
  std::lock_guard lk(mu_);
  refusedAtReplay_ = std::move(tell);
}

Figures StoreAndForward::figures() const {
  Figures f;
  f.kept = kept_.load(std::memory_order_relaxed);
  f.replayed = replayed_.load(std::memory_order_relaxed);
  f.dropped = dropped_.load(std::memory_order_relaxed);
  f.refused = refused_.load(std::memory_order_relaxed);
  StoreFigures s;
  {
    std::lock_guard lk(mu_);
    s = store_->figures();
  }
  f.backlogMessages = s.messages;
  f.backlogBytes = s.bytes;
  // The clamp to 0 covers a wall clock set back since the message was kept.
  if (s.oldestMs) f.backlogAgeSeconds = std::max<double>(0, (nowMs() - s.oldestMs) / 1000.0);
  return f;
}

common::Result<Buffered> withBuffer(Connector inner, const BufferConfig& cfg) {
  std::unique_ptr<Store> store;
  if (cfg.Dir.empty()) {
    store = std::make_unique<MemoryStore>(cfg.MaxBytes);
  } else {
    auto disk = DiskStore::open(cfg.Dir, cfg.MaxDiskBytes);
    if (!disk) return common::fail(disk.error());
    store = std::move(*disk);
  }
  auto buffer = std::make_shared<StoreAndForward>(inner.mq, std::move(store), cfg.MaxAge);
  CleanUp innerCleanUp = std::move(inner.cleanUp);
  // Holding `buffer` keeps it alive while the connector's clean-up hands back unsent messages,
  // whose callbacks call keep() on it.
  CleanUp cleanUp = [buffer, innerCleanUp] {
    buffer->stopReplay();
    if (innerCleanUp) innerCleanUp();
  };
  return Buffered{Connector{buffer, std::move(cleanUp)}, buffer};
}

}  // namespace mq::buffer
