/*
 * Builds the program's configuration from four sources and prints it back with secrets masked.
 * LoadConfig parses the flags, flattens one config file into a map of lower-case dotted keys, then
 * walks the key table. For an ordinary key it takes the first source that has a value: flag,
 * environment variable, file, default. That text goes in a Raw to the key's setter, which converts
 * it and writes the Config field. Secret files, TLS files and the cluster settings come after the
 * walk, because they work on paths and values the walk has stored. The first error stops the load.
 */
#include "host/config/loader.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <initializer_list>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <cstring>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "common/ascii.h"
#include "common/gofmt.h"
#include "host/config/cluster_settings.h"
#include "host/config/secret_files.h"
#include "host/config/tls_files.h"

// POSIX leaves the declaration of this variable to the program; ProcessEnvironment walks it.
extern char** environ;

namespace driver {

namespace {

namespace fs = std::filesystem;
using common::Error;
using common::Status;

using common::asciiLower;
using common::asciiUpper;

// A configuration value before it is converted to its field's type.
struct Raw {
  // Tells which of the members below holds the value. Converters test it before they read, since
  // the other members are simply empty.
  enum Kind { Scalar, List, Map } kind = Scalar;
  std::string text;
  std::vector<std::string> items;
  std::map<std::string, std::string> entries;  // a collected map: name below the key -> value
};
using Layer = std::map<std::string, Raw>;  // lower-case dotted key -> value

// ---- command line ---------------------------------------------------------

struct Flag {
  const char* name;
  const char* help;
  // Never null, because the code dereferences it to test for an empty text. It is shown in the
  // help, and LoadConfig falls back on it for a key of the same name that has no default of its
  // own.
  const char* def;
};
// A flag feeds a setting by having exactly the name of a key in keyTable(), as project, serviceId
// and groupId do. "config" has no such key: LoadConfig reads it directly to find the file's
// directory.
constexpr Flag kFlags[] = {
    {"project", "项目id", "default"},
    {"serviceId", "服务id", ""},
    {"groupId", "组id", ""},
    {"config", "配置文件", "./etc/"},
};

// The match is case-sensitive. The pointer refers to the static table, so it stays valid for the
// life of the program; an unknown name gives nullptr.
const Flag* findFlag(std::string_view name) {
  for (const auto& f : kFlags)
    if (name == f.name) return &f;
  return nullptr;
}

struct FlagValues {
  std::map<std::string, std::string> given;  // flag name -> value
  // Set by -h or --help. Parsing goes on afterwards, so a bad flag later on the line is reported
  // instead of the help.
  bool help = false;
};

// Accepts "--name value" and "--name=value". It only collects text; conversion waits for the key's
// setter. A flag given twice keeps the last value.
std::expected<FlagValues, std::string> parseFlags(const std::vector<std::string>& args) {
  FlagValues out;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") break;  // the rest are positional arguments
    // Plain words, empty arguments and a lone "-" are skipped as positional arguments, not
    // reported.
    if (a.size() < 2 || a[0] != '-') continue;
    if (a == "-h" || a == "--help") {
      out.help = true;
      continue;
    }
    // -h is the only short flag, so "-project" fails here with 'p' as the unknown shorthand.
    if (a[1] != '-') return std::unexpected(fmt::format("unknown shorthand flag: '{}' in {}", a[1], a));
    std::string body = a.substr(2);
    if (body.empty() || body[0] == '-' || body[0] == '=') return std::unexpected("bad flag syntax: " + a);
    std::string name = body, value;
    bool hasValue = false;
    // Splits at the first '=' only: "--project=a=b" gives the value "a=b". With "--project=" the
    // value is empty but still counts as given, which is why hasValue is kept apart from the text.
    if (auto eq = body.find('='); eq != std::string::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
      hasValue = true;
    }
    const Flag* f = findFlag(name);
    if (!f) return std::unexpected("unknown flag: --" + name);
    if (!hasValue) {
      if (i + 1 >= args.size()) return std::unexpected("flag needs an argument: --" + name);
      // The next argument is taken as it stands, even when it starts with a dash, and advancing i
      // keeps it from being parsed as a flag. "--project --help" therefore sets project to
      // "--help".
      value = args[++i];
    }
    out.given[f->name] = value;
  }
  return out;
}

// ---- file ------------------------------------------------------------------

void flatten(const YAML::Node& node, const std::string& prefix, Layer& out) {
  // Recurses with the dotted path so far. {mq: {mqtt: {Port: 1}}} gives map markers at "mq" and
  // "mq.mqtt" and the text "1" at "mq.mqtt.port". A key written with dots in the file lands at the
  // same path as the nested form.
  if (node.IsMap()) {
    // The marker lets a converter report a mapping where it wanted a text, instead of the key
    // passing as absent. The root has no name and gets none.
    if (!prefix.empty()) out[prefix] = Raw{Raw::Map, "", {}, {}};
    for (const auto& kv : node) {
      // Lower case makes lookups independent of the spelling in the file. Two keys that differ
      // only in case share one entry, and the later one overwrites it.
      std::string key = asciiLower(kv.first.Scalar());
      flatten(kv.second, prefix.empty() ? key : prefix + "." + key, out);
    }
  } else if (node.IsSequence()) {
    Raw r{Raw::List, "", {}, {}};
    // An item that is itself a list or mapping is kept as its YAML text, so a list always ends up
    // as plain strings.
    for (const auto& item : node) r.items.push_back(item.IsScalar() ? item.Scalar() : YAML::Dump(item));
    out[prefix] = r;
  } else if (node.IsScalar()) {
    // The text is stored unconverted, so 1883 and "1883" in the file mean the same to the setters.
    out[prefix] = Raw{Raw::Scalar, node.Scalar(), {}, {}};
  } else if (node.IsNull() && !prefix.empty()) {
    // A key with nothing after it is present with an empty text, so it beats the default: "port:"
    // alone gives 0 through toInteger, not the registered port.
    out[prefix] = Raw{Raw::Scalar, "", {}, {}};
  }
}

std::expected<Layer, std::string> readFile(const std::string& dir) {
  // The first of these names that is a regular file decides. Files are not merged, and an error in
  // that one does not move on to the next. JSON goes through the same YAML parser, which reads its
  // syntax as flow style.
  for (const char* ext : {".yaml", ".yml", ".json", ""}) {
    fs::path p = fs::path(dir) / (std::string("config") + ext);
    // With an error code the test does not throw; a path that can't be examined counts as not
    // being there.
    std::error_code ec;
    if (!fs::is_regular_file(p, ec)) continue;
    std::ifstream in(p, std::ios::binary);
    if (!in) return std::unexpected(fmt::format("open {}: permission denied", p.string()));
    std::stringstream ss;
    ss << in.rdbuf();
    Layer layer;
    // Covers flatten as well as the parse, because yaml-cpp also throws while nodes are being
    // read.
    try {
      YAML::Node root = YAML::Load(ss.str());
      // An empty file loads as a null node and is accepted. It yields an empty layer, which leaves
      // the other sources to fill the settings.
      if (!root.IsMap() && !root.IsNull())
        return std::unexpected("While parsing config: the file " + p.string() + " does not hold a mapping of keys");
      flatten(root, "", layer);
    } catch (const YAML::Exception& e) {
      return std::unexpected(std::string("While parsing config: yaml: ") + e.what());
    }
    return layer;
  }
  std::error_code ec;
  // The directory may be relative, so the message shows the absolute path that was searched.
  fs::path abs = fs::absolute(dir, ec);
  return std::unexpected(fmt::format("Config File \"config\" Not Found in \"[{}]\"", abs.lexically_normal().string()));
}

// ---- conversion --------------------------------------------------------------

std::string kindName(const Raw& r) { return r.kind == Raw::List ? "list" : r.kind == Raw::Map ? "mapping" : "text"; }

// First step of the converters that need one text. `type` only serves the message.
Status needScalar(const std::string& key, const Raw& r, const char* type) {
  if (r.kind == Raw::Scalar) return {};
  return common::fail(fmt::format("'{}' expected type '{}', got unconvertible type '{}'", key, type, kindName(r)));
}

template <class T>
Status toInteger(const std::string& key, const Raw& r, T& out) {
  // The target type T sets the range: 4294967296 is out of range for a uint32_t but fits an
  // int64_t. For unsigned types std::from_chars takes no minus sign, so "-1" is a syntax error
  // there. `out` is written only on success.
  if (auto s = needScalar(key, r, "int"); !s) return s;
  std::string t = r.text;
  // An empty text means 0, not an error; this is what a key without a value in the file comes to.
  if (t.empty()) {
    out = 0;
    return {};
  }
  if (t == "true" || t == "false") {  // loosely typed, like the rest of the reader
    out = t == "true";
    return {};
  }
  T v{};
  const char* b = t.data();
  const char* e = t.data() + t.size();
  // std::from_chars does not accept a leading plus sign, so it is stepped over.
  if (*b == '+') ++b;
  auto [p, ec] = std::from_chars(b, e, v);
  // Tested before the syntax check, so that a well-formed number that is too large gets a message
  // of its own.
  if (ec == std::errc::result_out_of_range)
    return common::fail(fmt::format("cannot parse '{}' as int: value {} out of range", key, gofmt::quote(t)));
  // std::from_chars stops at the first character it can't use and still reports success. For "10s"
  // it would return 10 with p at the 's', so p must have reached the end.
  if (ec != std::errc() || p != e)
    return common::fail(fmt::format("cannot parse '{}' as int: parsing {}: invalid syntax", key, gofmt::quote(t)));
  out = v;
  return {};
}

Status toBool(const std::string& key, const Raw& r, bool& out) {
  if (auto s = needScalar(key, r, "bool"); !s) return s;
  // The complete set of accepted spellings. An empty text is false, while "yes", "on" or "tRUE" is
  // an error, in the file too, since values arrive here as text and not as YAML booleans.
  static const std::map<std::string, bool> forms = {
      {"1", true},  {"t", true},  {"T", true},      {"TRUE", true},   {"true", true},   {"True", true}, {"0", false},
      {"f", false}, {"F", false}, {"FALSE", false}, {"false", false}, {"False", false}, {"", false}};
  auto it = forms.find(r.text);
  if (it == forms.end())
    return common::fail(
        fmt::format("cannot parse '{}' as bool: parsing {}: invalid syntax", key, gofmt::quote(r.text)));
  out = it->second;
  return {};
}

Status toDuration(const std::string& key, const Raw& r, std::chrono::nanoseconds& out) {
  if (auto s = needScalar(key, r, "duration"); !s) return s;
  const std::string& t = r.text;
  // True for digits with an optional sign in front. The second test is needed because all_of holds
  // for an empty range, so a lone "-" would otherwise pass as a number.
  bool bare = !t.empty() && std::all_of(t.begin() + (t[0] == '-' || t[0] == '+'), t.end(), ::isdigit) &&
              t.find_first_of("0123456789") != std::string::npos;
  // Beware of missing units: "60" becomes 60 nanoseconds, while "60s" goes on to parseDuration
  // below.
  if (bare) {  // a bare number counts nanoseconds
    long long n = 0;
    Raw copy = r;
    if (auto s = toInteger(key, copy, n); !s) return s;
    out = std::chrono::nanoseconds(n);
    return {};
  }
  auto d = gofmt::parseDuration(t);
  if (!d) return common::fail(fmt::format("error decoding '{}': {}", key, d.error().text()));
  out = *d;
  return {};
}

Status toString(const std::string& key, const Raw& r, std::string& out) {
  if (auto s = needScalar(key, r, "string"); !s) return s;
  out = r.text;
  return {};
}

Status toList(const std::string& key, const Raw& r, std::vector<std::string>& out) {
  if (r.kind == Raw::Map)
    return common::fail(fmt::format("'{}' expected a list of strings, got unconvertible type 'mapping'", key));
  // A YAML list is taken over as it is; commas inside its items do not split them.
  if (r.kind == Raw::List) {
    out = r.items;
    return {};
  }
  out.clear();
  if (r.text.empty()) return {};
  std::string_view s = r.text;
  // Nothing is trimmed or dropped: "a,,b" gives "a", "" and "b", and "a," gives "a" and "". Only a
  // wholly empty text, handled above, gives an empty list.
  while (true) {  // a single text holds a comma-separated list
    auto pos = s.find(',');
    // For the last piece pos is npos, and substr then takes all that is left.
    out.emplace_back(s.substr(0, pos));
    if (pos == std::string_view::npos) break;
    s.remove_prefix(pos + 1);
  }
  return {};
}

// A number of its own (fractions allowed), not below 0.
Status toRate(const std::string& key, const Raw& r, double& out) {
  if (auto s = needScalar(key, r, "float"); !s) return s;
  if (r.text.empty()) {
    out = 0;
    return {};
  }
  const std::string& t = r.text;
  double v = 0;
  // The text is not empty here, so t[0] is a real character. The plus sign is skipped because
  // std::from_chars rejects it.
  const char* b = t.data() + (t[0] == '+' ? 1 : 0);
  auto [p, ec] = std::from_chars(b, t.data() + t.size(), v);
  // std::from_chars also reads "inf" and "nan" as numbers, and isfinite turns those away. The
  // comparison with the end catches trailing text such as "5/s".
  if (ec != std::errc() || p != t.data() + t.size() || !std::isfinite(v))
    return common::fail(fmt::format("cannot parse '{}' as float: parsing {}: invalid syntax", key, gofmt::quote(t)));
  if (v < 0) return common::fail(fmt::format("'{}' must not be negative, got {}", key, t));
  out = v;
  return {};
}

// One of `names` (matched without regard to case); `out` is its index.
Status toChoice(const std::string& key, const Raw& r, const std::vector<const char*>& names, size_t& out) {
  if (auto s = needScalar(key, r, "string"); !s) return s;
  size_t i = 0;
  for (const char* n : names) {
    // The position in `names` is the result, so the order of that list is part of the contract
    // with the caller: in {"replace", "keepLive"}, "KEEPLIVE" gives 1.
    if (asciiLower(r.text) == asciiLower(n)) {
      out = i;
      return {};
    }
    ++i;
  }
  std::string all;
  for (const char* n : names) all += (all.empty() ? "" : ", ") + std::string(n);
  return common::fail(fmt::format("'{}' must be one of {}, got {}", key, all, gofmt::quote(r.text)));
}

Status toAddressRanges(const std::string& key, const Raw& r, common::AddressRanges& out) {
  // Going through toList first lets the ranges be written as a YAML list or as one comma-separated
  // text. `out` is replaced only when the parse succeeds.
  std::vector<std::string> entries;
  if (auto s = toList(key, r, entries); !s) return s;
  auto parsed = common::AddressRanges::parse(entries);
  if (!parsed) return common::fail(fmt::format("'{}': {}", key, parsed.error().text()));
  out = std::move(*parsed);
  return {};
}

// ---- the key table -----------------------------------------------------------

struct Key {
  // LoadConfig derives the other spellings from it: lower case for the file, upper case for the
  // environment, unchanged for the flag.
  std::string name;                // dotted key as documented
  // nullopt is not the same as an empty text. Without a default, and with no value from another
  // source, `set` is not called and the field keeps what Config() gave it.
  std::optional<std::string> def;  // registered default, as text
  // Converts the Raw and stores it in the Config it is handed. The first argument is the key's
  // name, for error messages.
  std::function<Status(const std::string&, const Raw&, Config&)> set;
  // A map: every key below this one, from the file and the environment,
  // collected into one Raw (entries), a name from the environment winning
  // over the same name in the file.
  bool collects = false;
};

// Default host names: the names by which the platform's services are reached
// on its network.
const char* const kDefaultManagerHost = "driver-manager";
const char* const kDefaultMqttHost = "mqtt";
const char* const kDefaultRabbitHost = "rabbitmq";
const char* const kDefaultKafkaBroker = "kafka:9092";

// Builds a fresh table on each call. The helpers below pair a name and default with a converter
// chosen by the field's type and an accessor that returns a reference to the field. The accessor
// gets the Config only when `set` runs, so the table is tied to no particular one. LoadConfig
// applies the entries in table order, so of two bad values the earlier entry is reported.
std::vector<Key> keyTable() {
  using C = Config;
  auto str = [](std::string name, std::optional<std::string> def, std::function<std::string&(C&)> f) {
    // The accessor is captured by value because the Key outlives this call and its parameters.
    return Key{name, def, [f](const std::string& k, const Raw& r, C& c) { return toString(k, r, f(c)); }};
  };
  auto i32 = [](std::string name, std::optional<std::string> def, std::function<int&(C&)> f) {
    return Key{name, def, [f](const std::string& k, const Raw& r, C& c) { return toInteger(k, r, f(c)); }};
  };
  auto bounded = [](std::string name, std::optional<std::string> def, const char* what, int lo, int hi,
                    std::function<int&(C&)> f) {
    return Key{name, def, [=](const std::string& k, const Raw& r, C& c) -> Status {
                 // Converts into a local first, so a value outside the range never reaches the
                 // field. Both ends are included: for a port, 65535 passes and 65536 is refused.
                 int v = 0;
                 if (auto s = toInteger(k, r, v); !s) return s;
                 if (v < lo || v > hi)
                   return common::fail(fmt::format("'{}' must be {} from {} to {}, got {}", k, what, lo, hi, v));
                 f(c) = v;
                 return {};
               }};
  };
  // A port out of range would be cut to 16 bits and reach another port.
  auto port = [bounded](std::string name, std::optional<std::string> def, std::function<int&(C&)> f) {
    return bounded(std::move(name), std::move(def), "a port", 0, 65535, std::move(f));
  };
  auto i64 = [](std::string name, std::optional<std::string> def, std::function<int64_t&(C&)> f) {
    return Key{name, def, [f](const std::string& k, const Raw& r, C& c) { return toInteger(k, r, f(c)); }};
  };
  auto u32 = [](std::string name, std::optional<std::string> def, std::function<uint32_t&(C&)> f) {
    return Key{name, def, [f](const std::string& k, const Raw& r, C& c) { return toInteger(k, r, f(c)); }};
  };
  auto u64 = [](std::string name, std::optional<std::string> def, std::function<uint64_t&(C&)> f) {
    return Key{name, def, [f](const std::string& k, const Raw& r, C& c) { return toInteger(k, r, f(c)); }};
  };
  auto dur = [](std::string name, std::optional<std::string> def, std::function<std::chrono::nanoseconds&(C&)> f) {
    return Key{name, def, [f](const std::string& k, const Raw& r, C& c) { return toDuration(k, r, f(c)); }};
  };
  auto boolean = [](std::string name, std::optional<std::string> def, std::function<bool&(C&)> f) {
    return Key{name, def, [f](const std::string& k, const Raw& r, C& c) { return toBool(k, r, f(c)); }};
  };
  // One of `names`, in any case; `set` takes its index.
  auto choice = [](std::string name, const char* def, std::vector<const char*> names,
                   std::function<void(C&, size_t)> set) {
    // Captures `names` and the setter by copy, since both are parameters of the helper.
    return Key{name, def, [=](const std::string& k, const Raw& r, C& c) -> Status {
                 // The setters in the table compare this index with 1, the second name in their
                 // list. Reordering a list there changes what a setting does.
                 size_t i = 0;
                 if (auto s = toChoice(k, r, names, i); !s) return s;
                 set(c, i);
                 return {};
               }};
  };
  std::nullopt_t none = std::nullopt;
  // Makes the keys of one broker's TLS block, for example "mq.mqtt.tls.caFile". `tls` picks the
  // block inside the Config and, being a plain function pointer, can be copied into the accessors.
  auto tlsKeys = [&](const std::string& prefix, mq::TlsConfig& (*tls)(C&)) {
    return std::vector<Key>{
        boolean(prefix + ".enable", "false", [tls](C& c) -> bool& { return tls(c).Enable; }),
        str(prefix + ".caFile", none, [tls](C& c) -> std::string& { return tls(c).CAFile; }),
        str(prefix + ".certFile", none, [tls](C& c) -> std::string& { return tls(c).CertFile; }),
        str(prefix + ".keyFile", none, [tls](C& c) -> std::string& { return tls(c).KeyFile; }),
        str(prefix + ".serverName", none, [tls](C& c) -> std::string& { return tls(c).ServerName; }),
        boolean(prefix + ".insecureSkipVerify", "false", [tls](C& c) -> bool& { return tls(c).InsecureSkipVerify; }),
    };
  };
  std::vector<Key> keys = {
      str("project", none, [](C& c) -> std::string& { return c.Project; }),
      str("serviceId", none, [](C& c) -> std::string& { return c.ServiceID; }),
      Key{"groupId", none,
          [](const std::string& k, const Raw& r, C& c) {
            // The group id is stored through a method, not a reference to a field, so the text is
            // converted into a local and passed on only when that worked.
            std::string v;
            auto s = toString(k, r, v);
            if (s) c.SetGroupID(v);
            return s;
          }},
      str("driver.id", none, [](C& c) -> std::string& { return c.Driver.ID; }),
      str("driver.name", none, [](C& c) -> std::string& { return c.Driver.Name; }),
      str("driverGrpc.host", kDefaultManagerHost, [](C& c) -> std::string& { return c.DriverGrpc.Host; }),
      port("driverGrpc.port", "9224", [](C& c) -> int& { return c.DriverGrpc.Port; }),
      dur(
          "driverGrpc.health.requestTime", "10s", [](C & c) -> auto& { return c.DriverGrpc.Health.RequestTime; }),
      i32("driverGrpc.health.retry", "3", [](C& c) -> int& { return c.DriverGrpc.Health.Retry; }),
      dur(
          "driverGrpc.waitTime", "5s", [](C & c) -> auto& { return c.DriverGrpc.WaitTime; }),
      dur(
          "driverGrpc.timeout", "600s", [](C & c) -> auto& { return c.DriverGrpc.Timeout; }),
      i32("driverGrpc.limit", "100", [](C& c) -> int& { return c.DriverGrpc.Limit; }),
      boolean("driverGrpc.tls.enable", "false", [](C& c) -> bool& { return c.DriverGrpc.Tls.Enable; }),
      str("driverGrpc.tls.caFile", none, [](C& c) -> std::string& { return c.DriverGrpc.Tls.CaFile; }),
      str("driverGrpc.tls.certFile", none, [](C& c) -> std::string& { return c.DriverGrpc.Tls.CertFile; }),
      str("driverGrpc.tls.keyFile", none, [](C& c) -> std::string& { return c.DriverGrpc.Tls.KeyFile; }),
      str("driverGrpc.tls.serverName", none, [](C& c) -> std::string& { return c.DriverGrpc.Tls.ServerName; }),
      u32("log.level", "4", [](C& c) -> uint32_t& { return c.Log.Level; }),
      str("log.format", "json", [](C& c) -> std::string& { return c.Log.Format; }),
      str("log.output", "stdout", [](C& c) -> std::string& { return c.Log.Output; }),
      str("log.outputFile", none, [](C& c) -> std::string& { return c.Log.OutputFile; }),
      i64("log.maxAge", none, [](C& c) -> int64_t& { return c.Log.MaxAge; }),
      i64("log.rotationTime", none, [](C& c) -> int64_t& { return c.Log.RotationTime; }),
      i64("log.rotationSize", none, [](C& c) -> int64_t& { return c.Log.RotationSize; }),
      u64("log.rotationCount", none, [](C& c) -> uint64_t& { return c.Log.RotationCount; }),
      str("mq.type", "mqtt", [](C& c) -> std::string& { return c.MQ.Type; }),
      dur(
          "mq.timeout", "60s", [](C & c) -> auto& { return c.MQ.Timeout; }),
      dur(
          "mq.reconnectMax", "10s", [](C & c) -> auto& { return c.MQ.ReconnectMax; }),
      boolean("mq.acknowledged", "false", [](C& c) -> bool& { return c.MQ.Acknowledged; }),
      boolean("mq.buffer.enable", "true", [](C& c) -> bool& { return c.MQ.Buffer.Enable; }),
      u64("mq.buffer.maxBytes", "268435456", [](C& c) -> uint64_t& { return c.MQ.Buffer.MaxBytes; }),
      str("mq.buffer.dir", none, [](C& c) -> std::string& { return c.MQ.Buffer.Dir; }),
      u64("mq.buffer.maxDiskBytes", "1073741824", [](C& c) -> uint64_t& { return c.MQ.Buffer.MaxDiskBytes; }),
      dur(
          "mq.buffer.maxAge", "24h", [](C & c) -> auto& { return c.MQ.Buffer.MaxAge; }),
      str("mq.mqtt.host", kDefaultMqttHost, [](C& c) -> std::string& { return c.MQ.MQTT.Host; }),
      port("mq.mqtt.port", "1883", [](C& c) -> int& { return c.MQ.MQTT.Port; }),
      str("mq.mqtt.username", "admin", [](C& c) -> std::string& { return c.MQ.MQTT.Username; }),
      str("mq.mqtt.password", none, [](C& c) -> std::string& { return c.MQ.MQTT.Password; }),
      u32("mq.mqtt.keepAlive", "60", [](C& c) -> uint32_t& { return c.MQ.MQTT.KeepAlive; }),
      u32("mq.mqtt.connectTimeout", "20", [](C& c) -> uint32_t& { return c.MQ.MQTT.ConnectTimeout; }),
      u32("mq.mqtt.protocolVersion", "4", [](C& c) -> uint32_t& { return c.MQ.MQTT.ProtocolVersion; }),
      str("mq.rabbit.host", kDefaultRabbitHost, [](C& c) -> std::string& { return c.MQ.Rabbit.Host; }),
      port("mq.rabbit.port", "5672", [](C& c) -> int& { return c.MQ.Rabbit.Port; }),
      str("mq.rabbit.username", "admin", [](C& c) -> std::string& { return c.MQ.Rabbit.Username; }),
      str("mq.rabbit.password", none, [](C& c) -> std::string& { return c.MQ.Rabbit.Password; }),
      str("mq.rabbit.vHost", none, [](C& c) -> std::string& { return c.MQ.Rabbit.VHost; }),
      str("mq.rabbit.exchange", none, [](C& c) -> std::string& { return c.MQ.Rabbit.Exchange; }),
      str("mq.rabbit.queue", none, [](C& c) -> std::string& { return c.MQ.Rabbit.Queue; }),
      Key{"mq.kafka.brokers", kDefaultKafkaBroker,
          [](const std::string& k, const Raw& r, C& c) { return toList(k, r, c.MQ.Kafka.Brokers); }},
      str("mq.kafka.version", none, [](C& c) -> std::string& { return c.MQ.Kafka.Version; }),
      str("mq.kafka.groupId", none, [](C& c) -> std::string& { return c.MQ.Kafka.GroupID; }),
      str("mq.kafka.clientId", none, [](C& c) -> std::string& { return c.MQ.Kafka.ClientID; }),
      i64("mq.kafka.maxOpenRequests", none, [](C& c) -> int64_t& { return c.MQ.Kafka.MaxOpenRequests; }),
      str("mq.kafka.balancer", none, [](C& c) -> std::string& { return c.MQ.Kafka.Balancer; }),
      Key{"mq.kafka.partition", none,
          [](const std::string& k, const Raw& r, C& c) {
            // No default is registered, so this runs only when the file or the environment has the
            // key; otherwise Partition stays as Config() left it. The local's type limits the
            // value to 32 bits.
            int32_t v = 0;
            auto s = toInteger(k, r, v);
            if (s) c.MQ.Kafka.Partition = v;
            return s;
          }},
      Key{"mq.kafka.autoCommit", none,
          [](const std::string& k, const Raw& r, C& c) {
            // As for the partition: without a value from the file or the environment, AutoCommit
            // is left alone instead of being set to false.
            bool v = false;
            auto s = toBool(k, r, v);
            if (s) c.MQ.Kafka.AutoCommit = v;
            return s;
          }},
      str("mq.kafka.sasl.mechanism", none, [](C& c) -> std::string& { return c.MQ.Kafka.Sasl.Mechanism; }),
      str("mq.kafka.sasl.username", none, [](C& c) -> std::string& { return c.MQ.Kafka.Sasl.Username; }),
      str("mq.kafka.sasl.password", none, [](C& c) -> std::string& { return c.MQ.Kafka.Sasl.Password; }),
      Key{"mq.kafka.properties", none,
          [](const std::string& k, const Raw& r, C& c) -> Status {
            // The `true` after this setter marks the key as collecting, so LoadConfig hands it the
            // Raw made by collect().
            if (r.kind != Raw::Map)
              return common::fail(fmt::format("'{}' expected a map, got unconvertible type '{}'", k, kindName(r)));
            // Replaces the whole map, also with an empty one when nothing was configured.
            c.MQ.Kafka.Properties = r.entries;
            return {};
          },
          true},
      boolean("pprof.enable", "false", [](C& c) -> bool& { return c.Pprof.Enable; }),
      str("pprof.host", none, [](C& c) -> std::string& { return c.Pprof.Host; }),
      str("pprof.port", none, [](C& c) -> std::string& { return c.Pprof.Port; }),
      boolean("metrics.enable", "false", [](C& c) -> bool& { return c.Metrics.Enable; }),
      str("metrics.host", "127.0.0.1", [](C& c) -> std::string& { return c.Metrics.Host; }),
      port("metrics.port", "9464", [](C& c) -> int& { return c.Metrics.Port; }),
      str("metrics.token", none, [](C& c) -> std::string& { return c.Metrics.Token; }),
      str("metrics.tls.certFile", none, [](C& c) -> std::string& { return c.Metrics.TlsCertFile; }),
      str("metrics.tls.keyFile", none, [](C& c) -> std::string& { return c.Metrics.TlsKeyFile; }),
      i32("metrics.unitTraceBytes", "1024", [](C& c) -> int& { return c.Metrics.UnitTraceBytes; }),
      i32("server.port", "58588", [](C& c) -> int& { return c.ServerPort; }),
      bounded("server.ioThreads", "0", "a thread count", 0, 256, [](C& c) -> int& { return c.ServerIoThreads; }),
      dur(
          "server.loginTimeout", "60s", [](C & c) -> auto& { return c.ServerLoginTimeout; }),
      boolean("server.trace", "true", [](C& c) -> bool& { return c.ServerTrace; }),
      dur(
          "server.quietGuard", "1s", [](C & c) -> auto& { return c.ServerQuietGuard; }),
      Key{"server.allow", none,
          [](const std::string& k, const Raw& r, C& c) { return toAddressRanges(k, r, c.ServerAllow); }},
      Key{"server.loginRate", "0",
          [](const std::string& k, const Raw& r, C& c) { return toRate(k, r, c.ServerLoginRate); }},
      Key{"server.loginBurst", none,
          [](const std::string& k, const Raw& r, C& c) { return toRate(k, r, c.ServerLoginBurst); }},
      Key{"server.maxConnections", "0",
          [](const std::string& k, const Raw& r, C& c) -> Status {
            // 0 is allowed and is also the default; only negative numbers are refused.
            int64_t v = 0;
            if (auto s = toInteger(k, r, v); !s) return s;
            if (v < 0) return common::fail(fmt::format("'{}' must not be negative, got {}", k, v));
            c.ServerMaxConnections = v;
            return {};
          }},
      choice("server.unknownPhone", "keep", {"keep", "close"},
             [](C& c, size_t i) { c.ServerCloseUnknownPhones = i == 1; }),
      choice("server.takeover", "replace", {"replace", "keepLive"},
             [](C& c, size_t i) { c.ServerTakeoverKeepLive = i == 1; }),
      choice("server.reconfigure", "close", {"close", "keep"},
             [](C& c, size_t i) { c.ServerReconfigure = i == 1 ? Reconfigure::Keep : Reconfigure::Close; }),
      boolean("server.proxyProtocol", "false", [](C& c) -> bool& { return c.ServerProxyProtocol; }),
      Key{"server.proxyFrom", none,
          [](const std::string& k, const Raw& r, C& c) { return toAddressRanges(k, r, c.ServerProxyFrom); }},
      boolean("cluster.enable", "false", [](C& c) -> bool& { return c.Cluster.Enable; }),
      str("cluster.name", none, [](C& c) -> std::string& { return c.Cluster.Name; }),
      str("cluster.instance", none, [](C& c) -> std::string& { return c.Cluster.Instance; }),
      str("cluster.topicPrefix", "ravik-cluster", [](C& c) -> std::string& { return c.Cluster.TopicPrefix; }),
      str("cluster.secretFile", none, [](C& c) -> std::string& { return c.Cluster.SecretFile; }),
      dur(
          "cluster.heartbeat", "2s", [](C & c) -> auto& { return c.Cluster.Heartbeat; }),
      Key{"cluster.memberTimeout", none,
          [](const std::string& k, const Raw& r, C& c) -> Status {
            if (auto s = toDuration(k, r, c.Cluster.MemberTimeout); !s) return s;
            // Records that the timeout came from a source, for the cluster step at the end of the
            // load. The key must stay without a default here: a default would run this setter
            // every time and the mark would always be set.
            c.Cluster.MemberTimeoutGiven = true;
            return {};
          }},
      dur(
          "cluster.forwardTimeout", "10s", [](C & c) -> auto& { return c.Cluster.ForwardTimeout; }),
  };
  // The first element spells out its type so that the braced list has one to deduce. The lambdas
  // capture nothing and therefore convert to the function pointers tlsKeys expects.
  for (auto [prefix, tls] : {std::pair<const char*, mq::TlsConfig& (*)(C&)>{
                                 "mq.mqtt.tls", [](C& c) -> mq::TlsConfig& { return c.MQ.MQTT.Tls; }},
                             {"mq.rabbit.tls", [](C& c) -> mq::TlsConfig& { return c.MQ.Rabbit.Tls; }},
                             {"mq.kafka.tls", [](C& c) -> mq::TlsConfig& { return c.MQ.Kafka.Tls; }}})
    for (Key& k : tlsKeys(prefix, tls)) keys.push_back(std::move(k));
  // Each secret file brings its own key for the path and an accessor for the field. These paths
  // are thus set like other texts, and ReadSecretFiles can use them after the walk.
  for (const SecretFile& s : SecretFiles()) keys.push_back(str(s.fileKey, none, s.file));
  return keys;
}

// ---- TLS files ---------------------------------------------------------------

// Reads the file a setting names and checks it; the error names both.
Status readTlsFile(const char* key, const std::string& path, Status (*check)(const std::string&),
                   std::string& pem) {
  // `pem` is filled only after the content has passed `check`, so a failure leaves it as it was.
  auto text = ReadSettingFile(path);
  if (!text) return common::fail(fmt::format("'{}': {}", key, text.error().text()));
  if (auto s = check(*text); !s) return common::fail(fmt::format("'{}': {}: {}", key, path, s.error().text()));
  pem = std::move(*text);
  return {};
}

// A certificate and its key, both or neither.
Status readCertAndKey(const char* certKey, const std::string& certFile, const char* keyKey,
                      const std::string& keyFile, std::string& certPem, std::string& keyPem) {
  // Neither file named is a valid state: it succeeds and leaves both PEM texts untouched.
  if (certFile.empty() && keyFile.empty()) return {};
  if (certFile.empty() || keyFile.empty())
    return common::fail(fmt::format("'{}' and '{}' go together: set both or neither", certKey, keyKey));
  // Both files are read and checked on their own first, so a broken file is reported under its own
  // setting before the two are compared.
  if (auto s = readTlsFile(certKey, certFile, CheckCertificates, certPem); !s) return s;
  if (auto s = readTlsFile(keyKey, keyFile, CheckPrivateKey, keyPem); !s) return s;
  if (auto s = CheckKeyMatches(certPem, keyPem); !s)
    return common::fail(
        fmt::format("'{}': {}: {} ('{}': {})", keyKey, keyFile, s.error().text(), certKey, certFile));
  return {};
}

// Once at start: the TLS files of the driver-manager link (when it is on)
// and of the operations listener. Without a CA file the manager is checked
// against the system's store, read here too, so that what is trusted is
// what OpenSSL calls the system's, not the roots gRPC ships; when there is
// none, gRPC's own roots are what is left.
Status readTlsFiles(Config& c, const Environment& env) {
  GrpcTlsConfig& t = c.DriverGrpc.Tls;
  if (t.Enable) {
    // A CA file that was named must load, or the start fails. The system's store below is
    // optional: if it can't be read or fails the check, CaPem just stays as it was.
    if (!t.CaFile.empty()) {
      if (auto s = readTlsFile("driverGrpc.tls.caFile", t.CaFile, CheckCertificates, t.CaPem); !s) return s;
    } else {
      // Looked up in the map given to LoadConfig, not with getenv, so the caller decides what is
      // seen. An unset variable is passed on as nullptr.
      auto variable = env.find("SSL_CERT_FILE");
      auto store = ReadSettingFile(SystemTrustStoreFile(variable == env.end() ? nullptr : variable->second.c_str()));
      if (store && CheckCertificates(*store)) t.CaPem = std::move(*store);
    }
    if (auto s = readCertAndKey("driverGrpc.tls.certFile", t.CertFile, "driverGrpc.tls.keyFile", t.KeyFile,
                                t.CertPem, t.KeyPem);
        !s)
      return s;
  }
  // Not tied to Metrics.Enable: a bad pair of files here stops the start even when metrics are
  // off.
  MetricsConfig& m = c.Metrics;
  return readCertAndKey("metrics.tls.certFile", m.TlsCertFile, "metrics.tls.keyFile", m.TlsKeyFile, m.TlsCertPem,
                        m.TlsKeyPem);
}

// The entries of a map key: every scalar below it in the file, then every
// environment variable named by its upper-case key and a dot, the rest of
// the name in lower case (the names the map's readers use).
std::expected<Raw, Error> collect(const std::string& name, const Layer& file, const Environment& env) {
  Raw out{Raw::Map, "", {}, {}};
  // The trailing dot keeps out a neighbouring key that merely begins with the same letters.
  const std::string below = asciiLower(name) + ".";
  // Absent, a mapping, or a key with nothing after it are all fine and mean no entries at this
  // level. A list or a real text in place of the mapping is an error.
  if (auto f = file.find(asciiLower(name));
      f != file.end() && f->second.kind != Raw::Map && !(f->second.kind == Raw::Scalar && f->second.text.empty()))
    return std::unexpected(
        Error(fmt::format("'{}' expected a map, got unconvertible type '{}'", name, kindName(f->second))));
  // The map is sorted, so the keys with this prefix lie next to each other: start at the first and
  // stop at the first that lacks it.
  for (auto it = file.lower_bound(below); it != file.end() && it->first.starts_with(below); ++it) {
    if (it->second.kind == Raw::Map) continue;  // a nested mapping: its scalars follow
    if (it->second.kind == Raw::List)
      return std::unexpected(Error(fmt::format("'{}' expected a text, got unconvertible type 'list'", it->first)));
    // Nested levels stay in the name with dots: "mq.kafka.properties.linger.ms" becomes the entry
    // "linger.ms", whether the file nests it or writes it with dots.
    out.entries[it->first.substr(below.size())] = it->second.text;
  }
  const std::string envBelow = asciiUpper(name) + ".";
  // Runs after the file so that its assignments overwrite. MQ.KAFKA.PROPERTIES.LINGER.MS=5 sets
  // "linger.ms" to "5". An empty variable is ignored and so can't blank an entry from the file.
  for (auto it = env.lower_bound(envBelow); it != env.end() && it->first.starts_with(envBelow); ++it)
    if (!it->second.empty()) out.entries[asciiLower(it->first.substr(envBelow.size()))] = it->second;
  return out;
}

}  // namespace

Environment ProcessEnvironment() {
  Environment env;
  // environ itself can be null, for instance after clearenv, hence the first test.
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    // Only the first '=' separates, so "A=b=c" is the variable A with the value "b=c". An entry
    // without one is skipped, and of two with the same name emplace keeps the first.
    auto eq = kv.find('=');
    if (eq == std::string_view::npos) continue;
    env.emplace(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
  }
  return env;
}

// Lists the names in table order, with the TLS and secret file keys that keyTable() appends at the
// end.
std::vector<std::string> KeyNames() {
  std::vector<std::string> names;
  for (const Key& key : keyTable()) names.push_back(key.name);
  return names;
}

std::string FlagUsage() {
  std::vector<const Flag*> flags;
  for (const auto& f : kFlags) flags.push_back(&f);
  // Compares std::string with a C string, so the order goes by the text and not by the pointers.
  std::sort(flags.begin(), flags.end(), [](auto* a, auto* b) { return std::string(a->name) < b->name; });
  size_t width = 0;
  // The 7 is the length of " string", which the line below appends to the name. Both must change
  // together: if a left part grew longer than width, the unsigned subtraction for the padding
  // would wrap.
  for (auto* f : flags) width = std::max(width, std::string("      --").size() + strlen(f->name) + 7);
  std::string out;
  for (auto* f : flags) {
    std::string left = fmt::format("      --{} string", f->name);
    // The longest name gets 3 spaces before its help. With serviceId, width is 8 + 9 + 7 = 24, so
    // "config", 21 characters on the left, gets 6.
    out += left + std::string(width - left.size() + 3, ' ') + f->help;
    if (*f->def) out += fmt::format(" (default {})", gofmt::quote(f->def));
    out += "\n";
  }
  return out;
}

std::expected<void, LoadExit> LoadConfig(const std::vector<std::string>& args, const Environment& env, Config& cfg) {
  // Flags come first because they name the directory of the file. The number in LoadExit is 2 for
  // a bad command line, 0 for requested help and 1 for a configuration error.
  auto flags = parseFlags(args);
  if (!flags) return std::unexpected(LoadExit{flags.error() + "\nUsage of ravik:\n" + FlagUsage(), 2});
  if (flags->help) return std::unexpected(LoadExit{"Usage of ravik:\n" + FlagUsage(), 0});

  // Repeats the default of the "config" entry in kFlags. The help prints the one in the table, so
  // keep the two equal.
  std::string dir = "./etc/";
  if (auto it = flags->given.find("config"); it != flags->given.end()) dir = it->second;
  auto file = readFile(dir);
  if (!file) return std::unexpected(LoadExit{"读取配置错误," + file.error(), 1});

  // Starts from a clean Config so nothing from an earlier load remains. An error before this point
  // leaves the caller's cfg untouched; a later one leaves it partly filled.
  cfg = Config();
  for (const Key& key : keyTable()) {
    const std::string lk = asciiLower(key.name);
    // A collecting key takes no flag and no default; collect() merges the file and the environment
    // itself.
    if (key.collects) {
      auto collected = collect(key.name, *file, env);
      if (!collected) return std::unexpected(LoadExit{"配置解析错误: " + collected.error().text(), 1});
      if (auto s = key.set(key.name, *collected, cfg); !s)
        return std::unexpected(LoadExit{"配置解析错误: " + s.error().text(), 1});
      continue;
    }
    std::optional<Raw> raw;
    const Flag* flag = findFlag(key.name);
    // The order of these branches is the precedence. A flag counts even with an empty value, while
    // an empty environment variable is passed over and the file gets its turn.
    if (flag && flags->given.count(flag->name)) {
      raw = Raw{Raw::Scalar, flags->given.at(flag->name), {}, {}};
    } else if (auto e = env.find(asciiUpper(key.name)); e != env.end() && !e->second.empty()) {
      raw = Raw{Raw::Scalar, e->second, {}, {}};
    } else if (auto f = file->find(lk); f != file->end()) {
      // May be a list or a mapping; the setter decides whether it can take that kind.
      raw = f->second;
    } else if (key.def) {
      // The key's own default goes before the flag's. "project" has none of its own, so without
      // any setting it gets "default" from kFlags.
      raw = Raw{Raw::Scalar, *key.def, {}, {}};
    } else if (flag && *flag->def) {
      raw = Raw{Raw::Scalar, flag->def, {}, {}};
    }
    if (!raw) continue;
    if (auto s = key.set(key.name, *raw, cfg); !s)
      return std::unexpected(LoadExit{"配置解析错误: " + s.error().text(), 1});
  }
  // Must follow the loop, which stores the paths of the secret files. Warnings are gathered in the
  // same Config.
  if (auto s = ReadSecretFiles(cfg, cfg.LoadWarnings); !s)
    return std::unexpected(LoadExit{"配置解析错误: " + s.error().text(), 1});
  // Also needs the loop's results: the file names and the switch of the driver-manager link.
  if (auto s = readTlsFiles(cfg, env); !s) return std::unexpected(LoadExit{"配置解析错误: " + s.error().text(), 1});
  // Takes the broker type as well as the cluster settings, so it too has to wait until the loop
  // has set both.
  if (auto s = FinishClusterConfig(cfg.Cluster, cfg.MQ.Type); !s)
    return std::unexpected(LoadExit{"配置解析错误: " + s.error().text(), 1});
  return {};
}

namespace {

// The length is fixed so that it gives nothing away about the secret. An empty one stays empty,
// which shows that none is set.
std::string mask(const std::string& secret) { return secret.empty() ? std::string() : std::string("******"); }

std::string describeTls(const mq::TlsConfig& t) {
  // Doubled braces are how fmt writes a literal brace. Only file names are shown, not what the
  // files hold.
  return fmt::format("{{Enable:{} CAFile:{} CertFile:{} KeyFile:{} ServerName:{} InsecureSkipVerify:{}}}", t.Enable,
                     t.CAFile, t.CertFile, t.KeyFile, t.ServerName, t.InsecureSkipVerify);
}

// Passed-through client properties are shown by name, and by value unless
// the name says the value may be a secret (SASL settings, keys, passwords,
// tokens): masking a harmless one costs nothing.
bool mayHoldSecret(std::string_view name) {
  // The search is case-sensitive and relies on collect() having put the names in lower case.
  // "ssl.key.location" is masked because it contains "key"; "client.id" is shown.
  if (name.starts_with("sasl.")) return true;
  for (std::string_view word : {"password", "secret", "key", "token", "credential"})
    if (name.find(word) != std::string_view::npos) return true;
  return false;
}

std::string describeProperties(const std::map<std::string, std::string>& properties) {
  // Gives "map[a:1 b:2]", sorted by name because the source is a std::map, and "map[]" when there
  // are none.
  std::string out = "map[";
  bool first = true;
  for (const auto& [name, value] : properties) {
    out += fmt::format("{}{}:{}", first ? "" : " ", name, mayHoldSecret(name) ? mask(value) : value);
    first = false;
  }
  return out + "]";
}

}  // namespace

// Writes the settings as one line of text. The passwords, the metrics token and the client
// properties pass through masking here, so a new secret field must do the same. The Server fields
// are not part of the text.
std::string DescribeConfig(const Config& c) {
  const auto& g = c.DriverGrpc;
  const auto& l = c.Log;
  const auto& m = c.MQ;
  std::string brokers;
  // Joined with spaces; the brackets around the list are in the format string.
  for (size_t i = 0; i < m.Kafka.Brokers.size(); ++i) brokers += (i ? " " : "") + m.Kafka.Brokers[i];
  const auto& sasl = m.Kafka.Sasl;
  // Placeholders and arguments are matched by position only. A new field needs both, at the same
  // place in the sequence, or values appear under the wrong names. The cluster text follows the
  // metrics block with no space of its own, so any separator has to come from
  // DescribeClusterConfig.
  return fmt::format(
      "{{ServiceID:{} GroupID:{} Project:{} Driver:{{ID:{} Name:{}}} "
      "DriverGrpc:{{Host:{} Port:{} Health:{{RequestTime:{} Retry:{}}} WaitTime:{} Timeout:{} Limit:{} "
      "Tls:{{Enable:{} CaFile:{} CertFile:{} KeyFile:{} ServerName:{}}}}} "
      "Log:{{Level:{} Format:{} Output:{} OutputFile:{} MaxAge:{} RotationTime:{} RotationSize:{} RotationCount:{} "
      "Syslog:{{ServiceName:{} ProjectId:{}}}}} "
      "MQ:{{Type:{} Timeout:{} MQTT:{{Host:{} Port:{} Username:{} Password:{} KeepAlive:{} ConnectTimeout:{} "
      "ProtocolVersion:{} PasswordFile:{} Tls:{}}} Rabbit:{{Host:{} Port:{} Username:{} Password:{} VHost:{} "
      "Exchange:{} Queue:{} PasswordFile:{} Tls:{}}} "
      "Kafka:{{Brokers:[{}] Version:{} GroupID:{} ClientID:{} MaxOpenRequests:{} Balancer:{} Tls:{} "
      "Sasl:{{Mechanism:{} Username:{} Password:{} PasswordFile:{}}} Properties:{}}}}} "
      "Pprof:{{Enable:{} Host:{} Port:{}}} "
      "Metrics:{{Enable:{} Host:{} Port:{} Token:{} TokenFile:{} Tls:{{CertFile:{} KeyFile:{}}} UnitTraceBytes:{}}}{}}}",
      c.ServiceID, c.GroupID(), c.Project, c.Driver.ID, c.Driver.Name, g.Host, g.Port,
      gofmt::duration(g.Health.RequestTime), g.Health.Retry, gofmt::duration(g.WaitTime), gofmt::duration(g.Timeout),
      g.Limit, g.Tls.Enable, g.Tls.CaFile, g.Tls.CertFile, g.Tls.KeyFile, g.Tls.ServerName, l.Level, l.Format, l.Output, l.OutputFile, l.MaxAge, l.RotationTime, l.RotationSize, l.RotationCount,
      l.Syslog.ServiceName, l.Syslog.ProjectId, m.Type, gofmt::duration(m.Timeout), m.MQTT.Host, m.MQTT.Port,
      m.MQTT.Username, mask(m.MQTT.Password), m.MQTT.KeepAlive, m.MQTT.ConnectTimeout, m.MQTT.ProtocolVersion,
      m.MQTT.PasswordFile, describeTls(m.MQTT.Tls), m.Rabbit.Host, m.Rabbit.Port, m.Rabbit.Username,
      mask(m.Rabbit.Password), m.Rabbit.VHost, m.Rabbit.Exchange, m.Rabbit.Queue, m.Rabbit.PasswordFile,
      describeTls(m.Rabbit.Tls), brokers, m.Kafka.Version, m.Kafka.GroupID, m.Kafka.ClientID,
      m.Kafka.MaxOpenRequests, m.Kafka.Balancer, describeTls(m.Kafka.Tls), sasl.Mechanism, sasl.Username,
      mask(sasl.Password), sasl.PasswordFile, describeProperties(m.Kafka.Properties), c.Pprof.Enable, c.Pprof.Host,
      c.Pprof.Port, c.Metrics.Enable, c.Metrics.Host, c.Metrics.Port, mask(c.Metrics.Token), c.Metrics.TokenFile,
      c.Metrics.TlsCertFile, c.Metrics.TlsKeyFile, c.Metrics.UnitTraceBytes, DescribeClusterConfig(c.Cluster));
}

}  // namespace driver
