/*
 * Messages go into one vector under a mutex, and each arrival wakes all waiters. The vector is
 * never trimmed: next() only moves a cursor, so waitFor() and all() still see what next() has
 * given.
 */
#include "message_collector.h"

namespace testsupport {

MessageCollector::Handler MessageCollector::handler() {
  return [this](const std::string& topic, const std::vector<std::string>& parts, std::string_view payload) {
    // The payload view is copied, as its bytes need only last for the call.
    add({topic, parts, std::string(payload)});
  };
}

void MessageCollector::add(ReceivedMessage m) {
  std::lock_guard lk(mu_);
  messages_.push_back(std::move(m));
  cv_.notify_all();
}

bool MessageCollector::waitFor(size_t n, std::chrono::milliseconds limit) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, limit, [&] { return messages_.size() >= n; });
}

std::vector<ReceivedMessage> MessageCollector::all() const {
  std::lock_guard lk(mu_);
  return messages_;
}

size_t MessageCollector::size() const {
  std::lock_guard lk(mu_);
  return messages_.size();
}

std::optional<ReceivedMessage> MessageCollector::next(std::chrono::milliseconds limit) {
  std::unique_lock lk(mu_);
  if (!cv_.wait_for(lk, limit, [&] { return messages_.size() > taken_; })) return std::nullopt;
  return messages_[taken_++];
}

}  // namespace testsupport
