/*
 * Builds contexts as a chain of nodes, each derived one pointing back at its parent. Value lookups
 * walk up the chain, while the deadline and the nearest cancel state are copied into each new
 * node, so checking them needs no walk. Cancellation travels the other way, from a cancel state to
 * the children it holds weakly. No timer runs for a deadline: err and waitDone compare it with the
 * clock when called.
 */
#include "common/context.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace common {

// Ids start at 1 because plain keys use 0, so a unique key differs from a plain one of the same
// name.
ContextKey ContextKey::unique(std::string debugName) {
  static std::atomic<unsigned long> next{1};
  return ContextKey(next++, std::move(debugName));
}

namespace {

struct CancelState {
  std::mutex mu;
  std::condition_variable cv;
  bool cancelled = false;
  std::vector<std::weak_ptr<CancelState>> children;

  void cancel() {
    std::vector<std::weak_ptr<CancelState>> kids;
    {
      std::lock_guard lock(mu);
      if (cancelled) return;
      cancelled = true;
      // The children are moved out and cancelled after the lock is released, so a parent's and a
      // child's mutex are not held together.
      kids.swap(children);
    }
    cv.notify_all();
    for (auto& w : kids)
      if (auto c = w.lock()) c->cancel();
  }
  bool isCancelled() {
    std::lock_guard lock(mu);
    return cancelled;
  }
  // Registers a child; cancels it at once when this state is already cancelled.
  void adopt(const std::shared_ptr<CancelState>& child) {
    {
      std::lock_guard lock(mu);
      if (!cancelled) {
        // Clearing dead entries here keeps a long-lived parent from collecting one for each
        // finished child.
        std::erase_if(children, [](const auto& w) { return w.expired(); });
        children.push_back(child);
        return;
      }
    }
    child->cancel();
  }
};

}  // namespace

struct Context::Node {
  std::shared_ptr<const Node> parent;
  std::optional<ContextKey> key;
  std::any value;
  std::shared_ptr<CancelState> cancel;         // set on cancel/deadline nodes
  std::optional<Clock::time_point> deadline;   // earliest deadline in the chain
  std::shared_ptr<CancelState> nearestCancel;  // inherited for quick checks
};

Context::Context() : node_(std::make_shared<const Node>()) {}

Context Context::withValue(const ContextKey& key, std::any value) const {
  auto n = std::make_shared<Node>();
  n->parent = node_;
  n->key = key;
  n->value = std::move(value);
  n->deadline = node_->deadline;
  n->nearestCancel = node_->nearestCancel;
  return Context(std::move(n));
}

std::pair<Context, CancelFunc> Context::withCancel() const {
  auto n = std::make_shared<Node>();
  n->parent = node_;
  n->deadline = node_->deadline;
  n->cancel = std::make_shared<CancelState>();
  n->nearestCancel = n->cancel;
  if (node_->nearestCancel) node_->nearestCancel->adopt(n->cancel);
  // Held weakly, the cancel function does nothing once the contexts using this state are gone.
  std::weak_ptr<CancelState> weak = n->cancel;
  CancelFunc f = [weak] {
    if (auto s = weak.lock()) s->cancel();
  };
  return {Context(std::move(n)), std::move(f)};
}

std::pair<Context, CancelFunc> Context::withDeadline(Clock::time_point deadline) const {
  auto [ctx, cancel] = withCancel();
  // withCancel has just made this node and nobody else holds it yet, so it may still be changed. A
  // deadline can only tighten: 10 s under a parent with 5 s left stays at 5 s.
  auto n = std::const_pointer_cast<Node>(ctx.node_);
  if (!n->deadline || deadline < *n->deadline) n->deadline = deadline;
  return {ctx, cancel};
}

std::pair<Context, CancelFunc> Context::withTimeout(Clock::duration d) const { return withDeadline(Clock::now() + d); }

const std::any* Context::value(const ContextKey& key) const {
  for (const Node* n = node_.get(); n != nullptr; n = n->parent.get()) {
    if (n->key && *n->key == key) return &n->value;
  }
  return nullptr;
}

std::optional<Clock::time_point> Context::deadline() const { return node_->deadline; }

std::optional<Error> Context::err() const {
  if (node_->nearestCancel && node_->nearestCancel->isCancelled()) {
    // A passed deadline is reported even when the context was cancelled first.
    if (node_->deadline && Clock::now() >= *node_->deadline) return Error("context deadline exceeded");
    return Error("context canceled");
  }
  if (node_->deadline && Clock::now() >= *node_->deadline) return Error("context deadline exceeded");
  return std::nullopt;
}

bool Context::done() const { return err().has_value(); }

bool Context::waitDone(Clock::duration d) const {
  auto until = Clock::now() + d;
  if (node_->deadline && *node_->deadline < until) until = *node_->deadline;
  if (auto& s = node_->nearestCancel) {
    std::unique_lock lock(s->mu);
    // The predicate catches a cancel made before the wait began as well as spurious wakeups.
    s->cv.wait_until(lock, until, [&] { return s->cancelled; });
  } else {
    std::this_thread::sleep_until(until);
  }
  return done();
}

}  // namespace common
