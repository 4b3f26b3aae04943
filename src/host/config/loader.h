#pragma once
// Fills driver::Config from the command line, environment variables, the
// YAML file "config" in the --config folder, and the registered defaults.
// Precedence, highest first: a flag given on the command line, an
// environment variable named by the upper-case dotted key, the file, the
// registered default, the flag's own default.

#include <map>
#include <string>
#include <vector>

#include "common/error.h"
#include "host/config/config.h"

namespace driver {

// How loading ended when it did not produce a configuration: the text for
// standard error and the process exit status (0 for --help).
struct LoadExit {
  std::string text;
  int status;
};

using Environment = std::map<std::string, std::string>;

// Loads into `cfg`. `args` excludes the program name.
std::expected<void, LoadExit> LoadConfig(const std::vector<std::string>& args, const Environment& env, Config& cfg);

// The process environment as a map.
Environment ProcessEnvironment();

// Every configuration key, dotted as documented (`driverGrpc.health.retry`).
std::vector<std::string> KeyNames();

// The flag list printed for --help and after a flag error.
std::string FlagUsage();

// The configuration as text for the debug dump, with the queue passwords and
// the operations token masked; of the TLS files only their names.
std::string DescribeConfig(const Config& cfg);

}  // namespace driver
