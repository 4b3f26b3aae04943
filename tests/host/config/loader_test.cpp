/*
 * Feeds the configuration loader with files, command lines and environment maps and checks the
 * settings, exit status and message that come out. Nearly all of it runs through load(), which
 * puts the text into a fresh directory, points --config at it and returns either a filled Config
 * with status -1 or the error's status and text. A status of 1 stands for a configuration that
 * cannot be used, 2 for a bad command line and 0 for the help text. Files that settings refer to,
 * such as secrets and certificates, live in directories the tests own, and messages and dumps are
 * searched to make sure no secret shows up in them.
 */
#include "host/config/loader.h"
#include "host/config/tls_files.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <utility>

#include "certificates.h"
#include "process.h"

using driver::Config;
using driver::Environment;
using driver::LoadConfig;
using namespace std::chrono_literals;

namespace {

// Tests append further top-level sections to this text, so it has to end with a newline and must
// not leave an indented block open.
const char* kIdentity = "serviceId: s1\ndriver:\n  id: d1\n  name: n1\n";

// Outcome of one load. text stays empty and status stays -1 on success; after a failure the tests
// look at these two and not at cfg.
struct Loaded {
  Config cfg;
  std::string text;  // what would go to standard error
  int status = -1;   // -1: loaded
};

// Runs the loader on a directory made for this call. An empty fileName writes no file at all,
// which is how the missing-file case is made. The environment is passed as a map, so a case
// controls the variables it wants to test.
Loaded load(const std::string& file, std::vector<std::string> args = {}, Environment env = {},
            const std::string& fileName = "config.yaml") {
  testsupport::TempDir dir;
  if (!fileName.empty()) dir.write(fileName, file);
  // Put in front, so the arguments of a case follow a complete --config pair and cannot be taken
  // for its value.
  args.insert(args.begin(), {"--config", dir.path()});
  Loaded out;
  auto r = LoadConfig(args, env, out.cfg);
  if (!r) {
    out.text = r.error().text;
    out.status = r.error().status;
  }
  // The directory belongs to this call, so the result must not depend on the file still being
  // there; the Config holds what was read.
  return out;
}

// Pins the built-in defaults. Changing one means changing it here and in packaging/config.yaml,
// which ShippedConfigurationListsEveryKeyWithItsDefault compares with what the loader gives
// without any settings.
TEST(ConfigLoader, DefaultsFromAFileWithOnlyTheIdentity) {
  auto l = load(kIdentity);
  ASSERT_EQ(l.status, -1) << l.text;
  const Config& c = l.cfg;
  EXPECT_EQ(c.Project, "default");
  EXPECT_EQ(c.ServiceID, "s1");
  EXPECT_EQ(c.GroupID(), "");
  EXPECT_EQ(c.Driver.ID, "d1");
  EXPECT_EQ(c.Driver.Name, "n1");
  EXPECT_EQ(c.DriverGrpc.Host, "driver-manager");
  EXPECT_EQ(c.DriverGrpc.Port, 9224);
  EXPECT_EQ(c.DriverGrpc.Health.RequestTime, 10s);
  EXPECT_EQ(c.DriverGrpc.Health.Retry, 3);
  EXPECT_EQ(c.DriverGrpc.WaitTime, 5s);
  EXPECT_EQ(c.DriverGrpc.Timeout, 600s);
  EXPECT_EQ(c.DriverGrpc.Limit, 100);
  EXPECT_EQ(c.Log.Level, 4u);
  EXPECT_EQ(c.Log.Format, "json");
  EXPECT_EQ(c.Log.Output, "stdout");
  EXPECT_EQ(c.MQ.Type, "mqtt");
  EXPECT_EQ(c.MQ.Timeout, 60s);
  EXPECT_EQ(c.MQ.MQTT.Host, "mqtt");
  EXPECT_EQ(c.MQ.MQTT.Port, 1883);
  EXPECT_EQ(c.MQ.MQTT.Username, "admin");
  EXPECT_EQ(c.MQ.MQTT.Password, "");
  EXPECT_EQ(c.MQ.MQTT.KeepAlive, 60u);
  EXPECT_EQ(c.MQ.MQTT.ConnectTimeout, 20u);
  EXPECT_EQ(c.MQ.MQTT.ProtocolVersion, 4u);
  EXPECT_EQ(c.MQ.Rabbit.Host, "rabbitmq");
  EXPECT_EQ(c.MQ.Rabbit.Port, 5672);
  EXPECT_EQ(c.MQ.Rabbit.Username, "admin");
  EXPECT_EQ(c.MQ.Kafka.Brokers, std::vector<std::string>{"kafka:9092"});
  // These two are optionals without a default, so that "not set" can be told from partition 0 and
  // from an explicit false.
  EXPECT_FALSE(c.MQ.Kafka.Partition.has_value());
  EXPECT_FALSE(c.MQ.Kafka.AutoCommit.has_value());
  EXPECT_FALSE(c.Pprof.Enable);
  EXPECT_EQ(c.ServerPort, 58588);
  EXPECT_EQ(c.ServerQuietGuard, 1s);
  EXPECT_EQ(c.ServerIoThreads, 0);
  EXPECT_EQ(c.ServerReconfigure, driver::Reconfigure::Close);
}

TEST(ConfigLoader, ReconfigureIsCloseOrKeepInAnyCase) {
  struct Case {
    std::string yaml;
    Environment env;
    driver::Reconfigure want;
  };
  const Case cases[] = {
      {"server:\n  reconfigure: keep\n", {}, driver::Reconfigure::Keep},
      {"server:\n  reconfigure: Close\n", {}, driver::Reconfigure::Close},
      {"server:\n  reconfigure: close\n", {{"SERVER.RECONFIGURE", "KEEP"}}, driver::Reconfigure::Keep},
  };
  for (const auto& c : cases) {
    auto l = load(std::string(kIdentity) + c.yaml, {}, c.env);
    ASSERT_EQ(l.status, -1) << c.yaml << l.text;
    EXPECT_EQ(l.cfg.ServerReconfigure, c.want) << c.yaml;
  }
}

// Both ends of the accepted range, 0 and 65535; ValuesOfTheWrongType holds the neighbours -1 and
// 65536, which are refused.
TEST(ConfigLoader, PortsAtTheLimitsAreTaken) {
  auto l = load(std::string(kIdentity) + "metrics:\n  port: 65535\nmq:\n  mqtt:\n    port: 0\n");
  ASSERT_EQ(l.status, -1) << l.text;
  EXPECT_EQ(l.cfg.Metrics.Port, 65535);
  EXPECT_EQ(l.cfg.MQ.MQTT.Port, 0);
}

TEST(ConfigLoader, PrecedenceFlagThenEnvironmentThenFileThenDefault) {
  // The file sets both project and port, so each case shows which source won. No flag is given for
  // the port, which is why it stays 7000 in the flag cases.
  std::string file = std::string(kIdentity) + "project: fromFile\ndriverGrpc:\n  port: 7000\n";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    Environment env;
    std::string project;
    int port;
  };
  const Case cases[] = {
      {"file beats the flag default", {}, {}, "fromFile", 7000},
      {"environment beats the file", {}, {{"PROJECT", "fromEnv"}, {"DRIVERGRPC.PORT", "9000"}}, "fromEnv", 9000},
      {"empty environment variable does not count", {}, {{"PROJECT", ""}, {"DRIVERGRPC.PORT", ""}}, "fromFile", 7000},
      {"flag beats environment", {"--project", "fromFlag"}, {{"PROJECT", "fromEnv"}}, "fromFlag", 7000},
      {"flag with =", {"--project=eq"}, {}, "eq", 7000},
  };
  for (const auto& c : cases) {
    auto l = load(file, c.args, c.env);
    ASSERT_EQ(l.status, -1) << c.name << ": " << l.text;
    EXPECT_EQ(l.cfg.Project, c.project) << c.name;
    EXPECT_EQ(l.cfg.DriverGrpc.Port, c.port) << c.name;
  }
  // A registered default is overridden by the environment too.
  auto l = load(kIdentity, {}, {{"MQ.MQTT.HOST", "broker.local"}, {"SERVICEID", "fromEnv"}});
  // Here the value replaced is the built-in default "mqtt", since the file does not mention the
  // broker; the service id below replaces one the file does set.
  EXPECT_EQ(l.cfg.MQ.MQTT.Host, "broker.local");
  EXPECT_EQ(l.cfg.ServiceID, "fromEnv");
}

TEST(ConfigLoader, KeysMatchWithoutRegardToCase) {
  // Case is ignored for the names at every depth, here from DRIVERGRPC down to RequestTime and
  // autocommit.
  auto l = load(
      "SERVICEID: s\nDriver:\n  ID: d\n  Name: n\nDRIVERGRPC:\n  Health:\n    RequestTime: 3s\n"
      "mq:\n  kafka:\n    BROKERS: [a:1, b:2]\n    partition: 3\n    autocommit: true\n    groupid: g\n");
  ASSERT_EQ(l.status, -1) << l.text;
  EXPECT_EQ(l.cfg.ServiceID, "s");
  EXPECT_EQ(l.cfg.Driver.ID, "d");
  EXPECT_EQ(l.cfg.DriverGrpc.Health.RequestTime, 3s);
  EXPECT_EQ(l.cfg.MQ.Kafka.Brokers, (std::vector<std::string>{"a:1", "b:2"}));
  EXPECT_EQ(l.cfg.MQ.Kafka.Partition, 3);
  EXPECT_EQ(l.cfg.MQ.Kafka.AutoCommit, true);
  EXPECT_EQ(l.cfg.MQ.Kafka.GroupID, "g");
}

TEST(ConfigLoader, Durations) {
  struct Case {
    const char* yaml;
    std::chrono::nanoseconds want;
  };
  // A number without a unit counts nanoseconds, whether YAML sees a number or a quoted string: 5
  // is 5ns and "7" is 7ns. Units may be combined, so 1m30s is 90s, and fractions are allowed, so
  // 1.5h is 90min.
  const Case cases[] = {
      {"10s", 10s}, {"1m30s", 90s}, {"250ms", 250ms}, {"5", 5ns}, {"1.5h", 90min}, {"\"7\"", 7ns},
  };
  for (const auto& c : cases) {
    auto l = load(std::string(kIdentity) + "driverGrpc:\n  waitTime: " + c.yaml + "\n");
    ASSERT_EQ(l.status, -1) << c.yaml << ": " << l.text;
    EXPECT_EQ(l.cfg.DriverGrpc.WaitTime, c.want) << c.yaml;
  }
  // Text from the environment goes through the same duration syntax.
  auto env = load(kIdentity, {}, {{"MQ.TIMEOUT", "2m"}});
  EXPECT_EQ(env.cfg.MQ.Timeout, 2min);
}

TEST(ConfigLoader, FileNamesAndFormats) {
  // A file named just "config", without an extension, is read as YAML too.
  for (const char* name : {"config.yaml", "config.yml", "config"}) {
    auto l = load(kIdentity, {}, {}, name);
    EXPECT_EQ(l.status, -1) << name << ": " << l.text;
    EXPECT_EQ(l.cfg.ServiceID, "s1") << name;
  }
  auto json = load(R"({"serviceId":"j","driver":{"id":"d","name":"n"}})", {}, {}, "config.json");
  EXPECT_EQ(json.status, -1) << json.text;
  EXPECT_EQ(json.cfg.ServiceID, "j");
}

TEST(ConfigLoader, ReadFailures) {
  // No file is written here. An empty file is a different case: it loads and gives the defaults.
  auto missing = load("", {}, {}, "");
  EXPECT_EQ(missing.status, 1);
  // Compares the beginning only, because the directory that follows in the message differs from
  // run to run.
  EXPECT_EQ(missing.text.rfind("读取配置错误,Config File \"config\" Not Found in \"[", 0), 0u) << missing.text;

  auto malformed = load("serviceId: [unclosed\n");
  EXPECT_EQ(malformed.status, 1);
  EXPECT_EQ(malformed.text.rfind("读取配置错误,While parsing config: yaml: ", 0), 0u) << malformed.text;

  // Well-formed YAML, but a single scalar instead of a mapping, so it has no keys to read and is
  // refused.
  auto scalar = load("just text\n");
  EXPECT_EQ(scalar.status, 1);
  EXPECT_EQ(scalar.text.rfind("读取配置错误,", 0), 0u) << scalar.text;
}

TEST(ConfigLoader, ValuesOfTheWrongType) {
  struct Case {
    std::string yaml;
    Environment env;
    std::string text;
  };
  // The texts are compared in full. They name the key in its documented spelling even when the
  // value came from an upper-case variable: DRIVERGRPC.PORT is reported as 'driverGrpc.port'. The
  // log level is unsigned, so "-1" already fails as syntax, while a port of -1 parses and is then
  // refused by the range check. The twenty nines exceed 64 bits and fail before that check.
  const Case cases[] = {
      {"driverGrpc:\n  port: abc\n",
       {},
       "配置解析错误: cannot parse 'driverGrpc.port' as int: parsing \"abc\": invalid syntax"},
      {"driverGrpc:\n  waitTime: soon\n",
       {},
       "配置解析错误: error decoding 'driverGrpc.waitTime': time: invalid duration \"soon\""},
      {"driverGrpc:\n  waitTime: 5x\n",
       {},
       "配置解析错误: error decoding 'driverGrpc.waitTime': time: unknown unit \"x\" in duration \"5x\""},
      {"project: [a, b]\n", {}, "配置解析错误: 'project' expected type 'string', got unconvertible type 'list'"},
      {"pprof:\n  enable: maybe\n",
       {},
       "配置解析错误: cannot parse 'pprof.enable' as bool: parsing \"maybe\": invalid syntax"},
      {"", {{"LOG.LEVEL", "-1"}}, "配置解析错误: cannot parse 'log.level' as int: parsing \"-1\": invalid syntax"},
      {"",
       {{"DRIVERGRPC.PORT", "99999999999999999999"}},
       "配置解析错误: cannot parse 'driverGrpc.port' as int: value \"99999999999999999999\" out of range"},
      // Ports in range or refused, one past each end; the unit port is the
      // driver's to check when it opens its listener.
      {"mq:\n  mqtt:\n    port: 65536\n", {}, "配置解析错误: 'mq.mqtt.port' must be a port from 0 to 65535, got 65536"},
      {"mq:\n  rabbit:\n    port: -1\n", {}, "配置解析错误: 'mq.rabbit.port' must be a port from 0 to 65535, got -1"},
      {"metrics:\n  port: 70000\n", {}, "配置解析错误: 'metrics.port' must be a port from 0 to 65535, got 70000"},
      {"", {{"DRIVERGRPC.PORT", "70000"}}, "配置解析错误: 'driverGrpc.port' must be a port from 0 to 65535, got 70000"},
      {"server:\n  ioThreads: -1\n", {}, "配置解析错误: 'server.ioThreads' must be a thread count from 0 to 256, got -1"},
      {"", {{"SERVER.IOTHREADS", "257"}},
       "配置解析错误: 'server.ioThreads' must be a thread count from 0 to 256, got 257"},
      {"server:\n  reconfigure: restart\n",
       {},
       "配置解析错误: 'server.reconfigure' must be one of close, keep, got \"restart\""},
  };
  for (const auto& c : cases) {
    auto l = load(std::string(kIdentity) + c.yaml, {}, c.env);
    EXPECT_EQ(l.status, 1) << c.yaml;
    EXPECT_EQ(l.text, c.text);
  }
}

TEST(ConfigLoader, CommandLine) {
  // The Config is a temporary that ends with this statement, so only the returned error may be
  // used afterwards. Help comes back through the error path as well, because the start is not to
  // go on, but with status 0.
  auto help = LoadConfig({"--help"}, {}, *std::make_unique<Config>());
  ASSERT_FALSE(help);
  EXPECT_EQ(help.error().status, 0);
  EXPECT_EQ(help.error().text,
            "Usage of ravik:\n"
            "      --config string      配置文件 (default \"./etc/\")\n"
            "      --groupId string     组id\n"
            "      --project string     项目id (default \"default\")\n"
            "      --serviceId string   服务id\n");

  struct Case {
    std::vector<std::string> args;
    std::string firstLine;
  };
  const Case cases[] = {
      {{"--nope"}, "unknown flag: --nope"},
      {{"--project"}, "flag needs an argument: --project"},
      {{"-x"}, "unknown shorthand flag: 'x' in -x"},
      {{"---project=a"}, "bad flag syntax: ---project=a"},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh Config, so nothing set by one bad command line can carry over to the
    // next.
    Config cfg;
    auto r = LoadConfig(c.args, {}, cfg);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().status, 2);
    // Only the first line differs between the cases; the usage text has to follow it, which is
    // checked through one of its lines.
    EXPECT_EQ(r.error().text.substr(0, r.error().text.find('\n')), c.firstLine);
    EXPECT_NE(r.error().text.find("--serviceId string   服务id"), std::string::npos);
  }
}

// The configuration the package installs lists every key with its default,
// commented out ("# key: value"). With every such line uncommented it must
// still read, name every key, and give what no file at all gives, except the
// frame trace, which the shipped file turns off, and the two Kafka keys that
// have no default (the file shows an example value).
std::string uncommentSettings(const std::string& text) {
  // Takes a single word, a colon and then either the end of the line or a space and a value, so
  // ordinary prose remains a comment. The group starts after "# " and keeps further spaces: "#
  // port: 1883" becomes "  port: 1883" and stays nested under its section.
  static const std::regex setting(R"(^# ( *[A-Za-z]+:( .*)?)$)");
  std::istringstream in(text);
  std::string out, line;
  std::smatch m;
  while (std::getline(in, line)) out += (std::regex_match(line, m, setting) ? m[1].str() : line) + "\n";
  return out;
}

// Follows a dotted name such as mq.mqtt.port from map to map. Returns false when a part is absent
// or when a value that is not a map is reached with parts still left. The spelling has to match
// exactly, unlike in the loader.
bool hasKey(const YAML::Node& root, const std::string& dotted) {
  YAML::Node node;
  node.reset(root);  // a YAML::Node assignment would overwrite, not move along
  std::istringstream parts(dotted);
  std::string part;
  while (std::getline(parts, part, '.')) {
    if (!node.IsMap()) return false;
    // The const operator[] looks the key up without adding it. The nodes share root's tree, so the
    // non-const one could leave traces of a failed lookup for later calls.
    const YAML::Node next = std::as_const(node)[part];
    if (!next) return false;
    node.reset(next);
  }
  return true;
}

TEST(ConfigLoader, ShippedConfigurationListsEveryKeyWithItsDefault) {
  std::ifstream in(RAVIK_SOURCE_DIR "/packaging/config.yaml");
  ASSERT_TRUE(in);
  std::stringstream shipped;
  shipped << in.rdbuf();

  // First the file as it is installed, with its settings still commented out; only then the
  // uncommented text.
  auto asShipped = load(shipped.str());
  ASSERT_EQ(asShipped.status, -1) << asShipped.text;
  EXPECT_FALSE(asShipped.cfg.ServerTrace);

  const std::string all = uncommentSettings(shipped.str());
  YAML::Node root = YAML::Load(all);
  // Catches a key added to the loader but not to the file, and reports every such key instead of
  // stopping at the first.
  for (const std::string& key : driver::KeyNames()) EXPECT_TRUE(hasKey(root, key)) << key << " is not listed";

  auto listed = load(all);
  // An empty file stands for no settings at all: not even the identity is needed for the load to
  // succeed.
  auto defaults = load("");
  ASSERT_EQ(listed.status, -1) << listed.text << "\n" << all;
  ASSERT_EQ(defaults.status, -1) << defaults.text;
  const Config& l = listed.cfg;
  const Config& d = defaults.cfg;
  // The dumps have to be equal even though the trace and reconfigure settings differ between the
  // two, so those, and other fields the comparison should not rest on, are checked one by one
  // below.
  EXPECT_EQ(driver::DescribeConfig(l), driver::DescribeConfig(d));
  EXPECT_EQ(l.Metrics.Enable, d.Metrics.Enable);
  EXPECT_EQ(l.Metrics.Host, d.Metrics.Host);
  EXPECT_EQ(l.Metrics.Port, d.Metrics.Port);
  EXPECT_EQ(l.ServerPort, d.ServerPort);
  EXPECT_EQ(l.ServerLoginTimeout, d.ServerLoginTimeout);
  EXPECT_EQ(l.ServerQuietGuard, d.ServerQuietGuard);
  EXPECT_EQ(l.ServerIoThreads, d.ServerIoThreads);
  EXPECT_TRUE(d.ServerTrace);
  EXPECT_FALSE(l.ServerTrace);
  EXPECT_EQ(d.ServerReconfigure, driver::Reconfigure::Close);
  // Uncommented, the file chooses keep, while the loader's own default is close. This line has to
  // change together with either of them.
  EXPECT_EQ(l.ServerReconfigure, driver::Reconfigure::Keep);
  EXPECT_FALSE(d.MQ.Kafka.Partition.has_value());
  EXPECT_FALSE(d.MQ.Kafka.AutoCommit.has_value());
}

TEST(ConfigLoader, DescriptionMasksBothQueuePasswords) {
  // Both passwords share the beginning "s3cret", so the one search in the dump below covers the
  // two of them.
  auto l =
      load(std::string(kIdentity) + "mq:\n  mqtt:\n    password: s3cret-mqtt\n  rabbit:\n    password: s3cret-amqp\n");
  ASSERT_EQ(l.status, -1) << l.text;
  std::string d = driver::DescribeConfig(l.cfg);
  EXPECT_EQ(d.find("s3cret"), std::string::npos) << d;
  EXPECT_NE(d.find("Password:******"), std::string::npos);
  EXPECT_NE(d.find("ServiceID:s1"), std::string::npos);
}

}  // namespace

namespace {

TEST(ConfigLoader, QueueBufferSettings) {
  auto d = load(kIdentity);
  ASSERT_EQ(d.status, -1) << d.text;
  const auto& m = d.cfg.MQ;
  EXPECT_TRUE(m.Buffer.Enable);
  // 256 shifted by 20 bits is 268435456 bytes, the limit in memory; the limit on disk is 1 shifted
  // by 30 bits, 1073741824 bytes.
  EXPECT_EQ(m.Buffer.MaxBytes, 256ull << 20);
  EXPECT_EQ(m.Buffer.Dir, "");
  EXPECT_EQ(m.Buffer.MaxDiskBytes, 1ull << 30);
  EXPECT_EQ(m.Buffer.MaxAge, 24h);
  EXPECT_EQ(m.ReconnectMax, 10s);
  EXPECT_FALSE(m.Acknowledged);

  // Every value differs from its default, so a key that was not read would show up. maxAge is set
  // in both sources with different values, 0s in the file and 1h in the environment.
  auto l = load(std::string(kIdentity) +
                    "mq:\n  reconnectMax: 3s\n  acknowledged: true\n  buffer:\n    enable: false\n"
                    "    maxBytes: 1024\n    dir: /var/lib/ravik/queue\n    maxDiskBytes: 2048\n    maxAge: 0s\n",
                {}, {{"MQ.BUFFER.MAXAGE", "1h"}});
  ASSERT_EQ(l.status, -1) << l.text;
  const auto& s = l.cfg.MQ;
  EXPECT_FALSE(s.Buffer.Enable);
  EXPECT_EQ(s.Buffer.MaxBytes, 1024u);
  EXPECT_EQ(s.Buffer.Dir, "/var/lib/ravik/queue");
  EXPECT_EQ(s.Buffer.MaxDiskBytes, 2048u);
  EXPECT_EQ(s.Buffer.MaxAge, 1h);  // the environment before the file
  EXPECT_EQ(s.ReconnectMax, 3s);
  EXPECT_TRUE(s.Acknowledged);
}

}  // namespace

namespace {

// Whether `cfg`'s allow list holds the IPv4 address `text`.
bool allows(const Config& cfg, const std::string& text) {
  // A plain address parses as a range too, and its network is then the address itself. Text that
  // does not parse yields false, so an EXPECT_FALSE says something only with a well-formed
  // address. IPv6 addresses work the same way.
  auto r = common::parseAddressRange(text);
  return r && cfg.ServerAllow.contains(r->network);
}

}  // namespace

TEST(ConfigLoader, UnitPortGuards) {
  // Without settings the allow list is empty, the numbers are 0 and the switches are off.
  auto defaults = load(kIdentity);
  ASSERT_EQ(defaults.status, -1) << defaults.text;
  EXPECT_TRUE(defaults.cfg.ServerAllow.empty());
  EXPECT_EQ(defaults.cfg.ServerLoginRate, 0);
  EXPECT_EQ(defaults.cfg.ServerLoginBurst, 0);
  EXPECT_EQ(defaults.cfg.ServerMaxConnections, 0);
  EXPECT_FALSE(defaults.cfg.ServerCloseUnknownPhones);
  EXPECT_FALSE(defaults.cfg.ServerTakeoverKeepLive);
  EXPECT_FALSE(defaults.cfg.ServerProxyProtocol);

  // A YAML list, keys and choices in any case.
  auto file = load(std::string(kIdentity) +
                   "SERVER:\n  Allow: [10.1.0.0/16, \"2001:db8::/32\", 192.0.2.7]\n  loginrate: 0.25\n"
                   "  loginBurst: 3\n  maxConnections: 5000\n  unknownPhone: CLOSE\n  takeover: keeplive\n"
                   "  PROXYprotocol: true\n  proxyFrom: [192.0.2.0/28]\n");
  ASSERT_EQ(file.status, -1) << file.text;
  const Config& c = file.cfg;
  EXPECT_EQ(c.ServerAllow.size(), 3u);
  EXPECT_TRUE(allows(c, "10.1.255.3"));
  EXPECT_FALSE(allows(c, "10.2.0.1"));
  EXPECT_TRUE(allows(c, "192.0.2.7"));
  EXPECT_TRUE(allows(c, "2001:db8:ffff::1"));
  EXPECT_EQ(c.ServerLoginRate, 0.25);
  EXPECT_EQ(c.ServerLoginBurst, 3);
  EXPECT_EQ(c.ServerMaxConnections, 5000);
  // The words chosen in the file end up as booleans: "CLOSE" for unknownPhone and "keeplive" for
  // takeover each set theirs.
  EXPECT_TRUE(c.ServerCloseUnknownPhones);
  EXPECT_TRUE(c.ServerTakeoverKeepLive);
  EXPECT_TRUE(c.ServerProxyProtocol);
  ASSERT_EQ(c.ServerProxyFrom.size(), 1u);
  EXPECT_TRUE(c.ServerProxyFrom.contains(common::mappedV4({192, 0, 2, 15})));
  EXPECT_FALSE(c.ServerProxyFrom.contains(common::mappedV4({192, 0, 2, 16})));

  // The environment's one text holds a comma-separated list.
  auto env = load(kIdentity, {}, {{"SERVER.ALLOW", "127.0.0.2, 127.0.1.0/24"}});
  ASSERT_EQ(env.status, -1) << env.text;
  EXPECT_EQ(env.cfg.ServerAllow.size(), 2u);
  EXPECT_TRUE(allows(env.cfg, "127.0.1.9"));
  EXPECT_FALSE(allows(env.cfg, "127.0.0.3"));

  struct Bad {
    std::string yaml;
    Environment env;
    std::string text;
  };
  // One bad entry refuses the whole list, and the message quotes that entry alone. An IPv4 length
  // ends at 32, so /33 fails. The gap between two commas is an empty entry and is refused, not
  // skipped.
  const Bad bad[] = {
      {"server:\n  allow: [10.0.0.0/8, intranet]\n",
       {},
       "配置解析错误: 'server.allow': \"intranet\" is not an address or a CIDR range (address/length)"},
      {"",
       {{"SERVER.ALLOW", "10.0.0.0/33"}},
       "配置解析错误: 'server.allow': \"10.0.0.0/33\" is not an address or a CIDR range (address/length)"},
      {"",
       {{"SERVER.ALLOW", "10.0.0.1,,10.0.0.2"}},
       "配置解析错误: 'server.allow': \"\" is not an address or a CIDR range (address/length)"},
      {"server:\n  loginRate: -1\n", {}, "配置解析错误: 'server.loginRate' must not be negative, got -1"},
      {"server:\n  loginBurst: lots\n",
       {},
       "配置解析错误: cannot parse 'server.loginBurst' as float: parsing \"lots\": invalid syntax"},
      {"server:\n  maxConnections: -5\n", {}, "配置解析错误: 'server.maxConnections' must not be negative, got -5"},
      {"server:\n  unknownPhone: drop\n",
       {},
       "配置解析错误: 'server.unknownPhone' must be one of keep, close, got \"drop\""},
      {"", {{"SERVER.TAKEOVER", "never"}}, "配置解析错误: 'server.takeover' must be one of replace, keepLive, got \"never\""},
  };
  for (const Bad& b : bad) {
    auto l = load(std::string(kIdentity) + b.yaml, {}, b.env);
    EXPECT_EQ(l.status, 1) << b.text;
    EXPECT_EQ(l.text, b.text);
  }
}


namespace {

// A secret's file replaces its value; the warning when both are set names
// the settings only.
TEST(ConfigLoader, SecretsReadFromFiles) {
  testsupport::TempDir secrets;
  struct Case {
    const char* what;
    std::string content;
    std::string inFile;  // configuration lines under mq.mqtt besides passwordFile
    std::string want;
    bool warned;
  };
  // At most one line ending is removed, so of two newlines one stays in the secret. 64 * 1024 is
  // 65536 bytes, the longest content taken. An empty file is valid here and gives an empty
  // password.
  const Case cases[] = {
      {"one trailing newline dropped", "s3cret-f\n", "", "s3cret-f", false},
      {"only one newline dropped", "s3cret-f\n\n", "", "s3cret-f\n", false},
      {"a CRLF ending counts as one newline", "s3cret-f\r\n", "", "s3cret-f", false},
      {"no newline", "s3cret-f", "", "s3cret-f", false},
      {"empty file", "", "", "", false},
      {"as long as a secret file may be", std::string(64 * 1024, 'x'), "", std::string(64 * 1024, 'x'), false},
      {"the file wins over the value", "s3cret-f\n", "    password: s3cret-v\n", "s3cret-f", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The same file is rewritten for each case, so its path stays the same and only the content
    // varies.
    secrets.write("mqtt", c.content);
    auto l =
        load(std::string(kIdentity) + "mq:\n  mqtt:\n" + c.inFile + "    passwordFile: " + secrets.file("mqtt") + "\n");
    ASSERT_EQ(l.status, -1) << l.text;
    EXPECT_EQ(l.cfg.MQ.MQTT.Password, c.want);
    // A warning is expected only where both the value and the file are set; a file alone is the
    // normal way and stays quiet.
    ASSERT_EQ(l.cfg.LoadWarnings.size(), c.warned ? 1u : 0u);
    if (c.warned) {
      const std::string& w = l.cfg.LoadWarnings[0];
      // The space at the end of the search text matters: without it the name passwordFile would
      // match as well, and the value's own setting would go unchecked.
      EXPECT_NE(w.find("mq.mqtt.password "), std::string::npos) << w;
      EXPECT_NE(w.find("mq.mqtt.passwordFile"), std::string::npos) << w;
      EXPECT_EQ(w.find("s3cret"), std::string::npos) << w;
    }
  }

  // The file's setting is a key like any other: the environment names it too.
  secrets.write("amqp", "s3cret-env\n");
  auto env = load(kIdentity, {}, {{"MQ.RABBIT.PASSWORDFILE", secrets.file("amqp")}});
  ASSERT_EQ(env.status, -1) << env.text;
  EXPECT_EQ(env.cfg.MQ.Rabbit.Password, "s3cret-env");
}

TEST(ConfigLoader, UnreadableSecretFileEndsTheStartNamingSettingAndFile) {
  testsupport::TempDir secrets;
  const std::string missing = secrets.file("absent");
  const std::string folder = secrets.path();
  struct Case {
    std::string path;
    const char* reason;
  };
  // 65537 bytes, one more than the longest file SecretsReadFromFiles accepts.
  secrets.write("big", std::string(64 * 1024 + 1, 'x'));
  // /dev/zero never ends, so a reader that looked for the end of the file would not return. It has
  // to stop at the limit, and it reports the same reason as the file that is one byte too long.
  for (const Case& c : {Case{missing, "No such file or directory"}, Case{folder, "Is a directory"},
                        Case{"/dev/zero", "longer than 65536 bytes"}, Case{secrets.file("big"), "longer than 65536 bytes"}}) {
    auto l =
        load(std::string(kIdentity) + "mq:\n  rabbit:\n    password: s3cret-v\n    passwordFile: " + c.path + "\n");
    EXPECT_EQ(l.status, 1);
    EXPECT_TRUE(l.text.starts_with("配置解析错误: ")) << l.text;
    EXPECT_NE(l.text.find("mq.rabbit.passwordFile"), std::string::npos) << l.text;
    EXPECT_NE(l.text.find(c.path), std::string::npos) << l.text;
    EXPECT_NE(l.text.find(c.reason), std::string::npos) << l.text;
    EXPECT_EQ(l.text.find("s3cret"), std::string::npos) << l.text;
  }
}

}  // namespace

namespace {

TEST(ConfigLoader, OperationsTokenFromAFileAndNeverInTheDump) {
  testsupport::TempDir secrets;
  secrets.write("token", "t0k-from-file\n");
  // Token and file are both set, so the file's content has to win and one warning has to name the
  // file's setting.
  auto l = load(std::string(kIdentity) + "metrics:\n  token: t0k-in-config\n  tokenFile: " + secrets.file("token") +
                "\n");
  ASSERT_EQ(l.status, -1) << l.text;
  EXPECT_EQ(l.cfg.Metrics.Token, "t0k-from-file");
  ASSERT_EQ(l.cfg.LoadWarnings.size(), 1u);
  EXPECT_NE(l.cfg.LoadWarnings[0].find("metrics.tokenFile"), std::string::npos);
  const std::string d = driver::DescribeConfig(l.cfg);
  // The value in the configuration and the one in the file both begin with "t0k", so this rules
  // out either of them.
  EXPECT_EQ(d.find("t0k"), std::string::npos) << d;
  EXPECT_NE(d.find("Token:******"), std::string::npos) << d;
}

// The TLS files are read at start; what is read is what the links use, and
// only the files' names reach the dump.
TEST(ConfigLoader, TlsFilesAreReadAndCheckedAtStart) {
  testsupport::TempDir dir;
  testsupport::CertificateAuthority ca(dir.path());
  // Two pairs from the same authority: the client's pair goes to the link to the manager, the
  // server's to the metrics listener.
  const auto server = ca.loopbackServer();
  const auto client = ca.client();
  auto l = load(std::string(kIdentity) + "driverGrpc:\n  tls:\n    enable: true\n    caFile: " + ca.caFile() +
                "\n    certFile: " + client.certFile + "\n    keyFile: " + client.keyFile +
                "\n    serverName: manager.example\nmetrics:\n  tls:\n    certFile: " + server.certFile +
                "\n    keyFile: " + server.keyFile + "\n");
  ASSERT_EQ(l.status, -1) << l.text;
  const auto& t = l.cfg.DriverGrpc.Tls;
  EXPECT_TRUE(t.Enable);
  EXPECT_EQ(t.ServerName, "manager.example");
  // Config holds the files' content byte for byte next to their names, so these checks compare
  // with the files themselves.
  EXPECT_EQ(t.CaPem, testsupport::readFile(ca.caFile()));
  EXPECT_EQ(t.CertPem, testsupport::readFile(client.certFile));
  EXPECT_EQ(t.KeyPem, testsupport::readFile(client.keyFile));
  EXPECT_EQ(l.cfg.Metrics.TlsKeyPem, testsupport::readFile(server.keyFile));
  const std::string d = driver::DescribeConfig(l.cfg);
  // "PRIVATE KEY" stands in the header line of a PEM key, so its absence shows that the key's
  // content is not in the dump, while the path may appear.
  EXPECT_EQ(d.find("PRIVATE KEY"), std::string::npos) << d;
  EXPECT_NE(d.find("KeyFile:" + client.keyFile), std::string::npos) << d;

  // Without a CA file: the system's store, as OpenSSL names it.
  const std::string noCa = std::string(kIdentity) + "driverGrpc:\n  tls:\n    enable: true\n";
  auto system = load(noCa);
  ASSERT_EQ(system.status, -1) << system.text;
  // Null means that no override is given, so both sides resolve to the same store of the machine
  // the test runs on.
  EXPECT_EQ(system.cfg.DriverGrpc.Tls.CaPem, testsupport::readFile(driver::SystemTrustStoreFile(nullptr)));
  // SSL_CERT_FILE is OpenSSL's own variable and not one of the dotted settings, yet it is taken
  // from the same environment map.
  auto overridden = load(noCa, {}, {{"SSL_CERT_FILE", ca.caFile()}});
  ASSERT_EQ(overridden.status, -1) << overridden.text;
  EXPECT_EQ(overridden.cfg.DriverGrpc.Tls.CaPem, testsupport::readFile(ca.caFile()));

  // With TLS off the manager's files are not looked at.
  auto off = load(std::string(kIdentity) + "driverGrpc:\n  tls:\n    caFile: " + dir.file("absent") + "\n");
  ASSERT_EQ(off.status, -1) << off.text;
  EXPECT_TRUE(off.cfg.DriverGrpc.Tls.CaPem.empty());
}

TEST(ConfigLoader, ATlsFileThatCannotBeUsedEndsTheStartNamingSettingAndFile) {
  testsupport::TempDir dir;
  testsupport::CertificateAuthority ca(dir.path());
  const auto client = ca.client();
  // Issued by the same authority, so the key itself is valid; it is wrong only next to the first
  // client's certificate.
  const auto other = ca.client("other");
  // The pass phrase makes this an encrypted key, which the loader refuses.
  const auto locked = ca.issue("locked", {}, "pass phrase");
  dir.write("not.pem", "not a certificate\n");
  const std::string absent = dir.file("absent.pem");
  // Builds a configuration with TLS on for the manager link. An empty argument leaves its line
  // out, which differs from naming a file that is missing.
  auto manager = [&](const std::string& ca, const std::string& cert, const std::string& key) {
    std::string y = std::string(kIdentity) + "driverGrpc:\n  tls:\n    enable: true\n";
    if (!ca.empty()) y += "    caFile: " + ca + "\n";
    if (!cert.empty()) y += "    certFile: " + cert + "\n";
    if (!key.empty()) y += "    keyFile: " + key + "\n";
    return y;
  };
  struct Case {
    const char* what;
    std::string yaml;
    const char* setting;
    std::string file;  // empty: none named
    const char* reason;
  };
  // Covers both what a single file holds and how files fit together. A certificate without a key
  // is reported under certFile and names no path, since no single file is at fault; a key of
  // another pair is reported under keyFile with its path. A device is refused here for what it is,
  // not for its length.
  const Case cases[] = {
      {"a CA file that is not there", manager(absent, "", ""), "'driverGrpc.tls.caFile'", absent,
       "No such file or directory"},
      {"a CA file that is a folder", manager(dir.path(), "", ""), "'driverGrpc.tls.caFile'", dir.path(),
       "Is a directory"},
      {"a CA file without a certificate", manager(dir.file("not.pem"), "", ""), "'driverGrpc.tls.caFile'",
       dir.file("not.pem"), "no PEM certificate"},
      {"a CA file that is a device", manager("/dev/zero", "", ""), "'driverGrpc.tls.caFile'", "/dev/zero",
       "not a regular file"},
      {"a certificate without its key", manager("", client.certFile, ""), "'driverGrpc.tls.certFile'", "",
       "go together"},
      {"an encrypted key", manager("", locked.certFile, locked.keyFile), "'driverGrpc.tls.keyFile'", locked.keyFile,
       "encrypted"},
      {"another certificate's key", manager("", client.certFile, other.keyFile), "'driverGrpc.tls.keyFile'",
       other.keyFile, "does not belong"},
      {"the console's key missing",
       std::string(kIdentity) + "metrics:\n  tls:\n    certFile: " + client.certFile + "\n    keyFile: " + absent +
           "\n",
       "'metrics.tls.keyFile'", absent, "No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto l = load(c.yaml);
    EXPECT_EQ(l.status, 1);
    EXPECT_TRUE(l.text.starts_with("配置解析错误: ")) << l.text;
    EXPECT_NE(l.text.find(c.setting), std::string::npos) << l.text;
    if (!c.file.empty()) {
      EXPECT_NE(l.text.find(c.file), std::string::npos) << l.text;
    }
    EXPECT_NE(l.text.find(c.reason), std::string::npos) << l.text;
    // Checked in every case, because some of them read a real key before they fail.
    EXPECT_EQ(l.text.find("PRIVATE KEY"), std::string::npos) << l.text;
  }
}


TEST(ConfigLoader, BrokerTlsAndSaslSettings) {
  auto d = load(kIdentity);
  ASSERT_EQ(d.status, -1) << d.text;
  // The three brokers share one settings type and have to start with the same defaults, TLS off
  // and certificate checks on.
  for (const mq::TlsConfig* t : {&d.cfg.MQ.MQTT.Tls, &d.cfg.MQ.Rabbit.Tls, &d.cfg.MQ.Kafka.Tls}) {
    EXPECT_FALSE(t->Enable);
    EXPECT_FALSE(t->InsecureSkipVerify);
    EXPECT_EQ(t->CAFile, "");
  }
  // Rabbit is set from the file, MQTT and Kafka from the environment, so a key wired to the wrong
  // broker would show. The paths are kept as text: unlike the manager's TLS files, they need not
  // exist for the load to succeed.
  auto l =
      load(std::string(kIdentity) +
               "mq:\n  rabbit:\n    TLS:\n      enable: true\n      cafile: /ca.pem\n      certFile: /c.pem\n"
               "      keyFile: /k.pem\n      serverName: broker.example\n      insecureSkipVerify: true\n"
               "  kafka:\n    sasl:\n      mechanism: SCRAM-SHA-512\n      username: u\n      password: s3cret-v\n",
           {}, {{"MQ.MQTT.TLS.ENABLE", "true"}, {"MQ.KAFKA.TLS.CAFILE", "/kafka-ca.pem"}});
  ASSERT_EQ(l.status, -1) << l.text;
  const auto& r = l.cfg.MQ.Rabbit.Tls;
  EXPECT_TRUE(r.Enable);
  EXPECT_EQ(r.CAFile, "/ca.pem");
  EXPECT_EQ(r.CertFile, "/c.pem");
  EXPECT_EQ(r.KeyFile, "/k.pem");
  EXPECT_EQ(r.ServerName, "broker.example");
  EXPECT_TRUE(r.InsecureSkipVerify);
  EXPECT_TRUE(l.cfg.MQ.MQTT.Tls.Enable);
  EXPECT_EQ(l.cfg.MQ.Kafka.Tls.CAFile, "/kafka-ca.pem");
  EXPECT_EQ(l.cfg.MQ.Kafka.Sasl.Mechanism, "SCRAM-SHA-512");
  EXPECT_EQ(l.cfg.MQ.Kafka.Sasl.Username, "u");
  EXPECT_EQ(l.cfg.MQ.Kafka.Sasl.Password, "s3cret-v");
}

// The map key collects every name below it, from the file and from the
// environment (which wins name by name).
TEST(ConfigLoader, KafkaPropertiesCollectedFromFileAndEnvironment) {
  // The file uses both spellings of a dotted name: linger.ms as one key with a dot in it, and
  // compression with codec nested below, which is joined to compression.codec.
  auto l = load(std::string(kIdentity) +
                    "mq:\n  kafka:\n    properties:\n      linger.ms: 5\n      queue.buffering.max.kbytes: 1024\n"
                    "      compression:\n        codec: lz4\n",
                {},
                {{"MQ.KAFKA.PROPERTIES.LINGER.MS", "7"},
                 {"MQ.KAFKA.PROPERTIES.STATISTICS.INTERVAL.MS", "100"},
                 {"MQ.KAFKA.PROPERTIES.EMPTY", ""}});
  ASSERT_EQ(l.status, -1) << l.text;
  // linger.ms is 7 because the environment wins over the file's 5, while the other names from the
  // file remain. Variable names arrive in lower case, numbers as text, and the empty variable adds
  // no entry.
  const std::map<std::string, std::string> want = {{"compression.codec", "lz4"},
                                                   {"linger.ms", "7"},
                                                   {"queue.buffering.max.kbytes", "1024"},
                                                   {"statistics.interval.ms", "100"}};
  EXPECT_EQ(l.cfg.MQ.Kafka.Properties, want);

  auto none = load(kIdentity);
  ASSERT_EQ(none.status, -1) << none.text;
  EXPECT_TRUE(none.cfg.MQ.Kafka.Properties.empty());

  // The key has to be a map whose leaves are single values: plain text, a list in place of the map
  // and a list as a value are each refused.
  for (const char* wrong : {"    properties: text\n", "    properties: [a, b]\n", "    properties:\n      a: [1]\n"}) {
    auto bad = load(std::string(kIdentity) + "mq:\n  kafka:\n" + wrong);
    EXPECT_EQ(bad.status, 1) << wrong;
    EXPECT_TRUE(bad.text.starts_with("配置解析错误: ")) << bad.text;
    EXPECT_NE(bad.text.find("mq.kafka.properties"), std::string::npos) << bad.text;
  }
}

TEST(ConfigLoader, DescriptionMasksEverySecretButNamesTheSettings) {
  testsupport::TempDir secrets;
  secrets.write("sasl", "s3cret-file\n");
  // Six secrets from different places, one of them read from a file, all beginning with "s3cret",
  // so the single search below finds any that is printed.
  auto l = load(std::string(kIdentity) +
                "mq:\n  kafka:\n    sasl:\n      mechanism: PLAIN\n      username: kafka-user\n"
                "      passwordFile: " +
                secrets.file("sasl") +
                "\n    properties:\n      linger.ms: 5\n      ssl.key.password: s3cret-a\n"
                "      sasl.oauthbearer.config: s3cret-b\n      some.client.secret: s3cret-c\n"
                "      my.token: s3cret-d\n  mqtt:\n    password: s3cret-e\n    tls:\n      enable: true\n");
  ASSERT_EQ(l.status, -1) << l.text;
  EXPECT_EQ(l.cfg.MQ.Kafka.Sasl.Password, "s3cret-file");
  std::string d = driver::DescribeConfig(l.cfg);
  EXPECT_EQ(d.find("s3cret"), std::string::npos) << d;
  // Masking hides the value and keeps the name, also for sasl.oauthbearer.config, whose name does
  // not say that it holds a secret. Harmless values such as linger.ms stay readable.
  for (const char* shown : {"linger.ms:5", "ssl.key.password:******", "sasl.oauthbearer.config:******",
                            "Username:kafka-user", "Mechanism:PLAIN", "Tls:{Enable:true"})
    EXPECT_NE(d.find(shown), std::string::npos) << shown << "\n" << d;
}

}  // namespace

namespace {

// The cluster's settings: read from every source, defaults that follow
// other settings, and every way an enabled cluster cannot work ends the
// start with status 1 before anything is connected.
TEST(ConfigLoader, ClusterSettings) {
  testsupport::TempDir secrets;
  secrets.write("key", "k3y-of-the-fleet\n");
  secrets.write("empty", "");
  const std::string key = secrets.file("key");

  auto off = load(kIdentity);
  ASSERT_EQ(off.status, -1) << off.text;
  EXPECT_FALSE(off.cfg.Cluster.Enable);
  EXPECT_EQ(off.cfg.Cluster.TopicPrefix, "ravik-cluster");
  EXPECT_EQ(off.cfg.Cluster.Heartbeat, 2s);
  EXPECT_EQ(off.cfg.Cluster.ForwardTimeout, 10s);
  // Off, the dump is what it was without the cluster.
  EXPECT_EQ(driver::DescribeConfig(off.cfg).find("Cluster"), std::string::npos);

  // One byte less than the array is offered and the array starts zeroed, so the name ends with a
  // null even if gethostname has to cut it.
  char host[256] = {};
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  auto on = load(std::string(kIdentity) + "cluster:\n  enable: true\n  name: plant-7\n  secretFile: " + key + "\n");
  ASSERT_EQ(on.status, -1) << on.text;
  const driver::ClusterConfig& c = on.cfg.Cluster;
  // Without an instance setting the member is known by its host name.
  EXPECT_EQ(c.Instance, host);
  EXPECT_EQ(c.Secret, "k3y-of-the-fleet");
  // No time-out is set, so it follows the heartbeat at three times its length: 2s gives 6s here,
  // and 5s gives 15s in the next load.
  EXPECT_EQ(c.MemberTimeout, 6s);
  const std::string dump = driver::DescribeConfig(on.cfg);
  EXPECT_NE(dump.find("Cluster:{Enable:true Name:plant-7"), std::string::npos) << dump;
  EXPECT_EQ(dump.find("k3y"), std::string::npos) << dump;

  // From the environment, in any case; the member time-out follows the heartbeat.
  auto env = load(std::string(kIdentity) + "Cluster:\n  Heartbeat: 5s\n",
                  {},
                  {{"CLUSTER.ENABLE", "true"},
                   {"CLUSTER.NAME", "north"},
                   {"CLUSTER.INSTANCE", "ravik-b"},
                   {"CLUSTER.TOPICPREFIX", "ops.ctl"},
                   {"CLUSTER.SECRETFILE", key},
                   {"CLUSTER.FORWARDTIMEOUT", "3s"}});
  ASSERT_EQ(env.status, -1) << env.text;
  EXPECT_EQ(env.cfg.Cluster.Name, "north");
  EXPECT_EQ(env.cfg.Cluster.Instance, "ravik-b");
  EXPECT_EQ(env.cfg.Cluster.TopicPrefix, "ops.ctl");
  EXPECT_EQ(env.cfg.Cluster.Heartbeat, 5s);
  EXPECT_EQ(env.cfg.Cluster.MemberTimeout, 15s);
  EXPECT_EQ(env.cfg.Cluster.ForwardTimeout, 3s);

  // Three texts that build on one another: enabled, then with name and instance, then with the key
  // file. A case starts from the one that lacks just what it wants to see reported.
  const std::string base = std::string(kIdentity) + "cluster:\n  enable: true\n";
  const std::string named = base + "  name: north\n  instance: a\n";
  const std::string keyed = named + "  secretFile: " + key + "\n";
  struct Case {
    std::string yaml;
    std::string text;  // empty: loads
  };
  // Cases that append name or instance to keyed repeat a key that is already there; the value
  // quoted in the message is the later one. The limits are tried from both sides: a heartbeat of
  // 1ms loads and 999us does not, and a member time-out of 2001ms is long enough for a 2s
  // heartbeat while an equal 2s is refused. Slashes in the prefix load with the default broker
  // type and are refused with rabbit.
  const Case cases[] = {
      {base + "  secretFile: " + key + "\n", "配置解析错误: 'cluster.name' must be set when 'cluster.enable' is true"},
      {named,
       "配置解析错误: 'cluster.secretFile' must be set when 'cluster.enable' is true: every control message is "
       "authenticated with the key it holds"},
      {named + "  secretFile: " + secrets.file("absent") + "\n",
       "配置解析错误: 'cluster.secretFile': cannot read " + secrets.file("absent") + ": No such file or directory"},
      {named + "  secretFile: " + secrets.file("empty") + "\n",
       "配置解析错误: 'cluster.secretFile': " + secrets.file("empty") + " holds no key"},
      {keyed + "  name: north/+\n",
       "配置解析错误: 'cluster.name' may hold only letters, digits, '-', '_' and '.', got \"north/+\""},
      {keyed + "  instance: \"a b\"\n",
       "配置解析错误: 'cluster.instance' may hold only letters, digits, '-', '_' and '.', got \"a b\""},
      {keyed + "  topicPrefix: \"#\"\n",
       "配置解析错误: 'cluster.topicPrefix' may hold only letters, digits, '-', '_' and '.' (and '/' between topic "
       "levels), got \"#\""},
      // Topic levels in the prefix on MQTT only, and none of them empty.
      {keyed + "  topicPrefix: acme/ravik-cluster\n", ""},
      {keyed + "  topicPrefix: acme//ravik\n",
       "配置解析错误: 'cluster.topicPrefix' has an empty topic level, got \"acme//ravik\""},
      {keyed + "  topicPrefix: acme/\n",
       "配置解析错误: 'cluster.topicPrefix' has an empty topic level, got \"acme/\""},
      {keyed + "  topicPrefix: acme/ravik\nmq:\n  type: rabbit\n",
       "配置解析错误: 'cluster.topicPrefix' may hold only letters, digits, '-', '_' and '.', got \"acme/ravik\""},
      {keyed + "  topicPrefix: \"\"\n", "配置解析错误: 'cluster.topicPrefix' must be set when 'cluster.enable' is true"},
      {keyed + "  heartbeat: 1ms\n  memberTimeout: 2ms\n", ""},
      {keyed + "  heartbeat: 999us\n", "配置解析错误: 'cluster.heartbeat' must be at least 1ms, got 999µs"},
      {keyed + "  heartbeat: 2s\n  memberTimeout: 2001ms\n", ""},
      {keyed + "  heartbeat: 2s\n  memberTimeout: 2s\n",
       "配置解析错误: 'cluster.memberTimeout' (2s) must be longer than 'cluster.heartbeat' (2s)"},
      {keyed + "  forwardTimeout: 1ms\n", ""},
      {keyed + "  forwardTimeout: 0s\n", "配置解析错误: 'cluster.forwardTimeout' must be at least 1ms, got 0s"},
      {keyed + "  heartbeat: soon\n",
       "配置解析错误: error decoding 'cluster.heartbeat': time: invalid duration \"soon\""},
      // Off, nothing of it is checked.
      {std::string(kIdentity) + "cluster:\n  enable: false\n  name: \"a/b\"\n", ""},
  };
  for (const Case& k : cases) {
    auto l = load(k.yaml);
    // Without an expected text the case has to load, and there is no message to compare.
    if (k.text.empty()) {
      EXPECT_EQ(l.status, -1) << k.yaml << l.text;
      continue;
    }
    EXPECT_EQ(l.status, 1) << k.yaml;
    EXPECT_EQ(l.text, k.text) << k.yaml;
  }
}

}  // namespace
