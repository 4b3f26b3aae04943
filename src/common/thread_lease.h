#pragma once
// An object of the calling thread's, lent for a scope and kept for the
// next: a buffer that a thread fills for every message keeps its room
// instead of allocating it each time. A lease taken while another is out
// on the same thread (a report that publishes, inside a publish) gets an
// object of its own, so two never share one.
#include <memory>
#include <vector>

namespace common {

template <typename T>
class ThreadLease {
 public:
  ThreadLease() {
    auto& spare = spares();
    if (spare.empty()) {
      object_ = std::make_unique<T>();
    } else {
      object_ = std::move(spare.back());
      spare.pop_back();
    }
  }
  ~ThreadLease() { spares().push_back(std::move(object_)); }
  ThreadLease(const ThreadLease&) = delete;
  ThreadLease& operator=(const ThreadLease&) = delete;

  T& operator*() const { return *object_; }
  T* operator->() const { return object_.get(); }

 private:
  static std::vector<std::unique_ptr<T>>& spares() {
    thread_local std::vector<std::unique_ptr<T>> spare;
    return spare;
  }
  std::unique_ptr<T> object_;
};

}  // namespace common
