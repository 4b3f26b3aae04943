#include "mq/kafka/match.h"

namespace mq {

TopicFilter::TopicFilter(std::string_view filter) {
  std::string pattern = "^";
  for (char c : filter) {
    if (c == '+')
      pattern += "[^/]+";
    else if (c == '#')
      pattern += ".*";
    else
      pattern += c;
  }
  pattern += '$';
  try {
    re_.emplace(pattern);
  } catch (const std::regex_error&) {
    re_.reset();
  }
}

bool TopicFilter::matches(std::string_view address) const {
  if (!re_) return false;
  return std::regex_search(address.begin(), address.end(), *re_);
}

bool mqttMatch(std::string_view filter, std::string_view address) { return TopicFilter(filter).matches(address); }

}  // namespace mq
