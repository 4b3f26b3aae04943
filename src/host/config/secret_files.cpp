#include "host/config/secret_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace driver {

const std::vector<SecretFile>& SecretFiles() {
  using C = Config;
  static const std::vector<SecretFile> table = {
      {"mq.mqtt.password", "mq.mqtt.passwordFile", [](C& c) -> std::string& { return c.MQ.MQTT.Password; },
       [](C& c) -> std::string& { return c.MQ.MQTT.PasswordFile; }},
      {"mq.rabbit.password", "mq.rabbit.passwordFile", [](C& c) -> std::string& { return c.MQ.Rabbit.Password; },
       [](C& c) -> std::string& { return c.MQ.Rabbit.PasswordFile; }},
      {"mq.kafka.sasl.password", "mq.kafka.sasl.passwordFile",
       [](C& c) -> std::string& { return c.MQ.Kafka.Sasl.Password; },
       [](C& c) -> std::string& { return c.MQ.Kafka.Sasl.PasswordFile; }},
      {"metrics.token", "metrics.tokenFile", [](C& c) -> std::string& { return c.Metrics.Token; },
       [](C& c) -> std::string& { return c.Metrics.TokenFile; }},
  };
  return table;
}

namespace {

// Far above any password or token; a file past it is a wrong path (a log,
// /dev/zero), not a secret, and would otherwise be read without end.
constexpr size_t kMaxSecretBytes = 64 * 1024;

}  // namespace

common::Result<std::string> ReadSecretFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return common::fail(std::strerror(errno));
  std::string text;
  char chunk[4096];
  while (true) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return common::fail(std::strerror(err));
    }
    if (n == 0) break;
    text.append(chunk, static_cast<size_t>(n));
    if (text.size() > kMaxSecretBytes) {
      ::close(fd);
      return common::fail(fmt::format("longer than {} bytes", kMaxSecretBytes));
    }
  }
  ::close(fd);
  // Files written by editors and `echo` end with a newline that is no part
  // of the secret; only one is dropped, in case the secret ends with one.
  if (text.ends_with("\r\n"))
    text.resize(text.size() - 2);
  else if (text.ends_with('\n'))
    text.pop_back();
  return text;
}

common::Status ReadSecretFiles(Config& cfg, std::vector<std::string>& warnings) {
  for (const SecretFile& s : SecretFiles()) {
    const std::string path = s.file(cfg);
    if (path.empty()) continue;
    auto secret = ReadSecretFile(path);
    if (!secret) return common::fail(fmt::format("'{}': cannot read {}: {}", s.fileKey, path, secret.error().text()));
    if (!s.value(cfg).empty())
      warnings.push_back(fmt::format("配置: {} 与 {} 都已设置, 使用文件 {} 的内容", s.valueKey, s.fileKey, path));
    s.value(cfg) = std::move(*secret);
  }
  return {};
}

}  // namespace driver
