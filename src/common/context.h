#pragma once
// Call context: deadline, cancellation and typed values, passed into every
// operation that works for a request or a job. Contexts are immutable values;
// deriving one never changes its parent.

#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "common/error.h"

namespace common {

// A key for context values. Unique keys (one per module-private key) never
// collide with each other or with plain keys; plain keys are matched by name
// (the queue connectors read "exchange" and "queue" that way).
class ContextKey {
 public:
  static ContextKey unique(std::string debugName);
  static ContextKey plain(std::string name) { return ContextKey(0, std::move(name)); }
  bool operator==(const ContextKey& o) const { return id_ == o.id_ && name_ == o.name_; }
  const std::string& name() const { return name_; }

 private:
  ContextKey(unsigned long id, std::string name) : id_(id), name_(std::move(name)) {}
  unsigned long id_;
  std::string name_;
};

using Clock = std::chrono::steady_clock;
using CancelFunc = std::function<void()>;

class Context {
 public:
  Context();  // the background context: no deadline, never cancelled, no values
  static Context background() { return Context(); }

  Context withValue(const ContextKey& key, std::any value) const;
  std::pair<Context, CancelFunc> withCancel() const;
  std::pair<Context, CancelFunc> withDeadline(Clock::time_point deadline) const;
  std::pair<Context, CancelFunc> withTimeout(Clock::duration d) const;

  // The value stored under key by the nearest context that set it.
  const std::any* value(const ContextKey& key) const;
  template <class T>
  const T* valueAs(const ContextKey& key) const {
    const std::any* v = value(key);
    return v ? std::any_cast<T>(v) : nullptr;
  }

  std::optional<Clock::time_point> deadline() const;
  bool done() const;
  // "context canceled" or "context deadline exceeded" once done.
  std::optional<Error> err() const;
  // Blocks until the context is done or `d` has passed; true when done.
  bool waitDone(Clock::duration d) const;

  struct Node;

 private:
  explicit Context(std::shared_ptr<const Node> n) : node_(std::move(n)) {}
  std::shared_ptr<const Node> node_;
};

}  // namespace common
