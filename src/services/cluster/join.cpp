/*
 * Checks the settings, then builds a Node under a new boot id and starts it, handing it out as a
 * Cluster only when the start succeeded. The checks run before a connection is made, and the first
 * to fail gives the error text. If the start fails, the node is destroyed on return, and its
 * destructor closes the workers and the channel.
 */
#include <openssl/rand.h>

#include <array>

#include <fmt/format.h>

#include "common/ascii.h"
#include "common/hex.h"
#include "services/cluster/cluster.h"
#include "services/cluster/node.h"

namespace cluster {

namespace {

// Names become parts of topics, routing keys, queue and group names: the
// brokers' separators and wildcards would change what they address.
// MQTT's topic levels may also form the prefix ("acme/ravik-cluster"), for
// the broker's access rules.
common::Status checkName(std::string_view key, const std::string& value, bool levels = false) {
  if (value.empty()) return common::fail(fmt::format("{}不能为空", key));
  // Tested byte by byte, so a name with a non-ASCII letter is refused.
  for (unsigned char c : value) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '_' || c == '.' || (levels && c == '/');
    if (!ok) return common::fail(fmt::format("{}: {}只能由字母、数字和-_.{}组成", key, value, levels ? "/" : ""));
  }
  // "/acme", "acme/" and "a//b" pass the character test but would leave a topic level empty.
  if (levels && (value.front() == '/' || value.back() == '/' || value.find("//") != std::string::npos))
    return common::fail(fmt::format("{}: {}含有空的主题层级", key, value));
  return {};
}

common::Status check(const Settings& s, const mq::Config& mq) {
  if (auto st = checkName("cluster.name", s.name); !st) return st;
  if (auto st = checkName("cluster.instance", s.instance); !st) return st;
  if (auto st = checkName("cluster.topicPrefix", s.topicPrefix, common::asciiUpper(mq.Type) == "MQTT"); !st) return st;
  if (s.secret.empty()) return common::fail("cluster.secretFile: 集群共享密钥为空");
  if (s.heartbeat <= std::chrono::milliseconds(0)) return common::fail("cluster.heartbeat必须大于0");
  // Between two heartbeats a quiet member is not heard, so a shorter timeout would expire live
  // ones; the defaults set 6000 ms against 2000.
  if (s.memberTimeout <= s.heartbeat) return common::fail("cluster.memberTimeout必须大于cluster.heartbeat");
  if (s.forwardTimeout <= std::chrono::milliseconds(0)) return common::fail("cluster.forwardTimeout必须大于0");
  return {};
}

std::string newBootId() {
  std::array<unsigned char, 8> bytes{};
  RAND_bytes(bytes.data(), static_cast<int>(bytes.size()));
  std::string out;
  common::appendHex(out, bytes);
  return out;
}

}  // namespace

// The node keeps `local` by reference, so it must outlive the cluster. It can be called before
// join() returns: a hello from another member asks for the held phones.
common::Result<std::unique_ptr<Cluster>> join(const Settings& settings, const mq::Config& mq, Local& local) {
  if (auto st = check(settings, mq); !st) return common::fail(st.error());
  auto node = std::make_unique<Node>(settings, local, newBootId());
  if (auto st = node->start(mq); !st) return common::fail(st.error());
  return std::unique_ptr<Cluster>(std::move(node));
}

}  // namespace cluster
