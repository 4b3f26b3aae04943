#pragma once
#include <string_view>

namespace mq::mqtt {

// True when an MQTT topic filter ("+" one level, "#" this level and all
// below) selects the topic name. A client gets one message stream for all of
// its subscriptions, so incoming messages are routed to handlers by this test.
bool topicMatches(std::string_view filter, std::string_view topic);

}  // namespace mq::mqtt
