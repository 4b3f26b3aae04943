#include "mq/mqtt/topic.h"

namespace mq::mqtt {

namespace {
constexpr auto npos = std::string_view::npos;

// "$share/<group>/<filter>" subscribes <filter>; messages carry the plain topic.
std::string_view withoutSharePrefix(std::string_view filter) {
  constexpr std::string_view share = "$share/";
  if (!filter.starts_with(share)) return filter;
  filter.remove_prefix(share.size());
  auto slash = filter.find('/');
  return slash == npos ? std::string_view{} : filter.substr(slash + 1);
}
}  // namespace

bool topicMatches(std::string_view filter, std::string_view topic) {
  filter = withoutSharePrefix(filter);
  if (filter.empty() || topic.empty()) return false;
  // Broker-internal topics ("$SYS/...") are never selected by a leading wildcard.
  if (topic.front() == '$' && (filter.front() == '+' || filter.front() == '#')) return false;

  while (true) {
    auto fEnd = filter.find('/');
    auto fLevel = filter.substr(0, fEnd);
    if (fLevel == "#") return fEnd == npos;
    auto tEnd = topic.find('/');
    if (fLevel != "+" && fLevel != topic.substr(0, tEnd)) return false;
    if (fEnd == npos) return tEnd == npos;
    if (tEnd == npos) return filter.substr(fEnd + 1) == "#";  // "a/#" also selects "a"
    filter.remove_prefix(fEnd + 1);
    topic.remove_prefix(tEnd + 1);
  }
}

}  // namespace mq::mqtt
