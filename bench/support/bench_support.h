#pragma once
// What the driver benchmarks share: the process's CPU time, a device table
// lookup that puts every device in table "T", and the unit simulator.

#include <sys/resource.h>

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/app/device_tables.h"
#include "process.h"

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

// ravik-unit-sim dialling the driver's unit port as `phone` (a number or a
// pattern), answering from the register file; `extra` adds options.
inline std::unique_ptr<testsupport::Process> startUnitSim(uint16_t port, const std::string& phone,
                                                          const std::string& registers,
                                                          const std::vector<std::string>& extra = {}) {
  testsupport::Process::Options o;
  o.argv = {RAVIK_BINARY_DIR "/tools/unit-sim/ravik-unit-sim",
            "--driver",
            fmt::format("127.0.0.1:{}", port),
            "--phone",
            phone,
            "--registers",
            registers};
  o.argv.insert(o.argv.end(), extra.begin(), extra.end());
  return std::make_unique<testsupport::Process>(o);
}

}  // namespace benchsupport
