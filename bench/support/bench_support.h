#pragma once
// What the driver benchmarks share: the process's CPU time, and a device
// table lookup that puts every device in table "T".

#include <sys/resource.h>

#include <optional>
#include <string>

#include "host/app/device_tables.h"

namespace benchsupport {

// User plus system CPU seconds of this process so far.
inline double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

class OneTable final : public driver::DeviceTables {
 public:
  std::optional<std::string> tableOf(const std::string&) const override { return "T"; }
  size_t tableCount(const std::string&) const override { return 1; }
};

}  // namespace benchsupport
