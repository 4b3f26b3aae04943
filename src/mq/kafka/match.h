#pragma once
// MQTT-style topic filters over Kafka addresses ("topic/key"): "+" stands
// for one level, "#" for the rest.

#include <optional>
#include <regex>
#include <string>
#include <string_view>

namespace mq {

// A filter turned into the regular expression "^" + filter + "$" with every
// "+" replaced by "[^/]+" and every "#" by ".*". No other character is
// escaped (a "." matches any character). A filter that does not form a valid
// expression matches nothing.
class TopicFilter {
 public:
  explicit TopicFilter(std::string_view filter);
  bool matches(std::string_view address) const;

 private:
  std::optional<std::regex> re_;
};

bool mqttMatch(std::string_view filter, std::string_view address);

}  // namespace mq
