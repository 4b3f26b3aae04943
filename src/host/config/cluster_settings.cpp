/*
 * Completes a ClusterConfig in place and renders it as text for the configuration dump.
 * FinishClusterConfig first fills in the values that were left out, then checks names and
 * durations, and opens the key file last. The first failure ends the run, and fields filled before
 * it stay changed. DescribeClusterConfig prints the record as it finds it, so it shows the derived
 * values only when called afterwards.
 */
#include "host/config/cluster_settings.h"

#include <unistd.h>

#include <climits>
#include <string_view>

#include <fmt/format.h>

#include "common/ascii.h"
#include "common/gofmt.h"
#include "host/config/secret_files.h"

namespace driver {

namespace {

using namespace std::chrono_literals;

// The names become parts of topics, routing keys, queue and group names,
// where a broker's separators and wildcards ('#', '+', '*', spaces) would
// change what they address. On MQTT the prefix may have topic levels
// ("acme/ravik-cluster"), for the broker's access rules.
common::Status checkName(std::string_view key, const std::string& value, bool levels = false) {
  if (value.empty()) return common::fail(fmt::format("'{}' must be set when 'cluster.enable' is true", key));
  // Plain ASCII ranges, tested byte by byte: every byte of a multi-byte UTF-8 character is above
  // 127 and is refused.
  for (unsigned char c : value) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '_' || c == '.' || (levels && c == '/');
    if (!ok)
      return common::fail(fmt::format("'{}' may hold only letters, digits, '-', '_' and '.'{}, got {}", key,
                                      levels ? " (and '/' between topic levels)" : "", gofmt::quote(value)));
  }
  // With levels on, "a/b" passes while "/a", "a/" and "a//b" fail here. With levels off, the loop
  // has already refused any slash.
  if (levels && (value.front() == '/' || value.back() == '/' || value.find("//") != std::string::npos))
    return common::fail(fmt::format("'{}' has an empty topic level, got {}", key, gofmt::quote(value)));
  return {};
}

common::Result<std::string> hostName() {
  // The array starts zeroed and the call gets one byte less than its size, so the text stays
  // terminated even if the name is cut short.
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0')
    return common::fail("'cluster.instance' is not set and the host name cannot be read");
  return std::string(name);
}

// The control channel counts in milliseconds.
common::Status atLeastOneMillisecond(std::string_view key, std::chrono::nanoseconds d) {
  if (d >= 1ms) return {};
  return common::fail(fmt::format("'{}' must be at least 1ms, got {}", key, gofmt::duration(d)));
}

}  // namespace

common::Status FinishClusterConfig(ClusterConfig& c, const std::string& mqType) {
  if (!c.Enable) return {};
  // A host name taken here passes through the same checkName below as a configured one, and can
  // fail it.
  if (c.Instance.empty()) {
    auto name = hostName();
    if (!name) return common::fail(name.error());
    c.Instance = std::move(*name);
  }
  // A 2s heartbeat gives 6s. Once the heartbeat is known to be at least 1ms, this derived value
  // passes the comparison below.
  if (!c.MemberTimeoutGiven) c.MemberTimeout = 3 * c.Heartbeat;
  if (auto st = checkName("cluster.name", c.Name); !st) return st;
  if (auto st = checkName("cluster.instance", c.Instance); !st) return st;
  if (auto st = checkName("cluster.topicPrefix", c.TopicPrefix, common::asciiLower(mqType) == "mqtt"); !st) return st;
  if (auto st = atLeastOneMillisecond("cluster.heartbeat", c.Heartbeat); !st) return st;
  // Equal durations are refused too: 2s against 2s fails.
  if (c.MemberTimeout <= c.Heartbeat)
    return common::fail(fmt::format("'cluster.memberTimeout' ({}) must be longer than 'cluster.heartbeat' ({})",
                                    gofmt::duration(c.MemberTimeout), gofmt::duration(c.Heartbeat)));
  if (auto st = atLeastOneMillisecond("cluster.forwardTimeout", c.ForwardTimeout); !st) return st;
  // No built-in key: the control channel writes into devices, and a key
  // everyone knows would open it to anyone who can publish on the broker.
  if (c.SecretFile.empty())
    return common::fail(
        "'cluster.secretFile' must be set when 'cluster.enable' is true: every control message is "
        "authenticated with the key it holds");
  auto secret = ReadSecretFile(c.SecretFile);
  if (!secret)
    return common::fail(
        fmt::format("'cluster.secretFile': cannot read {}: {}", c.SecretFile, secret.error().text()));
  if (secret->empty()) return common::fail(fmt::format("'cluster.secretFile': {} holds no key", c.SecretFile));
  c.Secret = std::move(*secret);
  return {};
}

// The text starts with a space so that it can follow other output; the doubled braces print as
// single ones.
std::string DescribeClusterConfig(const ClusterConfig& c) {
  if (!c.Enable) return {};
  return fmt::format(
      " Cluster:{{Enable:{} Name:{} Instance:{} TopicPrefix:{} SecretFile:{} Heartbeat:{} MemberTimeout:{} "
      "ForwardTimeout:{}}}",
      c.Enable, c.Name, c.Instance, c.TopicPrefix, c.SecretFile, gofmt::duration(c.Heartbeat),
      gofmt::duration(c.MemberTimeout), gofmt::duration(c.ForwardTimeout));
}

}  // namespace driver
