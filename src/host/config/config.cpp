/*
 * Keeps one Config, constructed thread-safely on the first call.
 */
#include "host/config/config.h"

namespace driver {

Config& Cfg() {
  static Config cfg;
  return cfg;
}

}  // namespace driver
