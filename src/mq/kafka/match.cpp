/*
 * Translates a topic filter into a regular expression at construction, then searches each address
 * with it.
 */
#include "mq/kafka/match.h"

// libstdc++'s regex compiler trips GCC 12's maybe-uninitialized analysis in
// its own headers (seen in sanitizer builds).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#pragma GCC diagnostic pop
#include <string>

namespace mq {

struct TopicFilter::Expr {
  std::regex re;
};

TopicFilter::TopicFilter(std::string_view filter) {
  // "a/#" becomes "^a/.*$", which matches "a/" and "a/b/c" but not "a".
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
    expr_ = std::make_unique<Expr>(Expr{std::regex(pattern)});
  } catch (const std::regex_error&) {
    expr_.reset();
  }
}

// Defaulted here because unique_ptr needs the complete Expr to delete it.
TopicFilter::~TopicFilter() = default;
TopicFilter::TopicFilter(TopicFilter&&) noexcept = default;

bool TopicFilter::matches(std::string_view address) const {
  // A moved-from filter also ends here, its expr_ being null.
  if (!expr_) return false;
  return std::regex_search(address.begin(), address.end(), expr_->re);
}

// Compiles the expression on every call; a kept TopicFilter avoids that.
bool mqttMatch(std::string_view filter, std::string_view address) { return TopicFilter(filter).matches(address); }

}  // namespace mq
