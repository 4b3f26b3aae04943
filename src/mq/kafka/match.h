#pragma once
// MQTT-style topic filters over Kafka addresses ("topic/key"): "+" stands
// for one level, "#" for the rest.

#include <memory>
#include <string_view>

namespace mq {

// A filter turned into the regular expression "^" + filter + "$" with every
// "+" replaced by "[^/]+" and every "#" by ".*". No other character is
// escaped (a "." matches any character). A filter that does not form a valid
// expression matches nothing. Compiled once, used from one thread at a time
// or many (matching does not change it).
class TopicFilter {
 public:
  explicit TopicFilter(std::string_view filter);
  ~TopicFilter();
  TopicFilter(TopicFilter&&) noexcept;
  bool matches(std::string_view address) const;

 private:
  struct Expr;
  std::unique_ptr<Expr> expr_;  // empty when the filter is not a valid expression
};

bool mqttMatch(std::string_view filter, std::string_view address);

}  // namespace mq
