#include "mq/buffer/kept.h"

namespace mq::buffer {

namespace {
// What a kept message costs besides its bytes: the record and the
// container's share.
constexpr size_t kOverhead = 96;
}  // namespace

bool isInformation(const TopicParams& topic) {
  if (topic.empty()) return false;
  const std::string& first = topic.front();
  return first == "logs" || first.starts_with("logs/");
}

size_t keptBytes(const Kept& m) {
  size_t n = kOverhead + m.payload.size();
  for (const auto& p : m.topic) n += p.size();
  return n;
}

}  // namespace mq::buffer
