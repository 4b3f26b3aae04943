// ravik-unit-sim: simulated Ravik units for tests, demos and load runs.
// See README.md beside this file for the command line.

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <thread>

#include "fleet.h"

namespace {
// The signal handler does nothing but set this flag; the loop in main polls it and does the actual
// shutdown in normal context.
std::atomic<bool> stopRequested{false};
void onSignal(int) { stopRequested = true; }
}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Simulated Ravik units: log in with a phone number, answer Modbus RTU requests"};
  std::string driver = "127.0.0.1:58588";
  std::string phone, registersFile, faultName = "none", logFile, logPrefix, source;
  double rate = 0;
  unsigned units = 1, first = 0, faultEvery = 1, threads = 1;
  int exceptionCode = 4;
  size_t splitAt = 3, extraBytes = 5;
  long splitGapMs = 20, lateMs = 1500, reconnectMs = 1000, durationS = 0;

  app.add_option("--driver", driver, "driver address HOST:PORT")->capture_default_str();
  app.add_option("--source", source, "local address the units connect from (e.g. 127.0.0.2); default: any");
  app.add_option("--phone", phone,
                 "phone number sent at login, bytes unchanged; with --units > 1 a pattern "
                 "whose {} (fmt syntax, e.g. 1380000{:04}) is the unit's index")
      ->required();
  app.add_option("--units", units, "number of units in this process")->capture_default_str();
  app.add_option("--first", first, "index of the first unit in the phone pattern")->capture_default_str();
  app.add_option("--registers", registersFile, "register map (JSON, per station number)");
  app.add_option("--fault", faultName,
                 "none | silent | exception | bad-crc | wrong-station | split | extra | late | drop | garbage | "
                 "bad-crc-repeat | bad-echo-repeat")
      ->capture_default_str();
  app.add_option("--fault-every", faultEvery, "apply the fault to every N-th request")->capture_default_str();
  app.add_option("--exception-code", exceptionCode, "exception code for --fault exception")->capture_default_str();
  app.add_option("--split-at", splitAt, "bytes in the first piece for --fault split")->capture_default_str();
  app.add_option("--split-gap-ms", splitGapMs, "pause between the pieces for --fault split")->capture_default_str();
  app.add_option("--extra-bytes", extraBytes, "surplus bytes for --fault extra")->capture_default_str();
  app.add_option("--late-ms", lateMs, "delay of the answer for --fault late")->capture_default_str();
  app.add_option("--reconnect-ms", reconnectMs, "pause before reconnecting; 0: exit when the connection ends")
      ->capture_default_str();
  app.add_option("--threads", threads, "threads running the units")->capture_default_str();
  app.add_option("--duration", durationS, "seconds to run; 0: until SIGINT or SIGTERM")->capture_default_str();
  app.add_option("--log", logFile, "file receiving every received frame in hex with a time stamp");
  app.add_option("--log-prefix", logPrefix, "log only the frames that begin with these bytes (hex, e.g. 010300000014)");
  app.add_option("--rate", rate, "logins per second: units start one after another at this pace; 0: all at once")
      ->capture_default_str();
  // On a parse error or --help this macro returns from main with CLI11's own exit code. The checks
  // below return 2 for values that parse but cannot be used.
  CLI11_PARSE(app, argc, argv);

  unitsim::FleetOptions opts;
  // The last colon separates the port, so an IPv6 host may contain colons itself: "[::1]:58588"
  // splits into "[::1]" and "58588".
  const auto colon = driver.rfind(':');
  if (colon == std::string::npos) {
    std::fprintf(stderr, "ravik-unit-sim: --driver must be HOST:PORT\n");
    return 2;
  }
  opts.host = driver.substr(0, colon);
  opts.source = source;
  // The brackets only serve the HOST:PORT notation. The resolver wants the bare address, so
  // "[::1]" becomes "::1".
  if (opts.host.size() > 2 && opts.host.front() == '[') opts.host = opts.host.substr(1, opts.host.size() - 2);
  try {
    // stoul throws both when there are no digits and when the number does not fit its type; the
    // catch below handles either.
    opts.port = static_cast<uint16_t>(std::stoul(driver.substr(colon + 1)));
  } catch (...) {
    std::fprintf(stderr, "ravik-unit-sim: bad port in --driver\n");
    return 2;
  }
  opts.phonePattern = phone;
  opts.units = units;
  opts.first = first;
  opts.threads = threads;
  opts.reconnect = unitsim::Millis(reconnectMs);
  opts.faultEvery = faultEvery;
  opts.rate = rate;
  // Without a file the map has no stations, so units log in and count requests but answer none of
  // them.
  if (!registersFile.empty()) {
    auto map = unitsim::RegisterMap::fromFile(registersFile);
    if (!map) {
      std::fprintf(stderr, "ravik-unit-sim: %s\n", map.error().text().c_str());
      return 2;
    }
    opts.registers = std::move(*map);
  }
  auto kind = unitsim::faultKindFromName(faultName);
  if (!kind) {
    std::fprintf(stderr, "ravik-unit-sim: unknown fault '%s'\n", faultName.c_str());
    return 2;
  }
  // All parameters are filled in whatever the kind, because some serve several faults: splitAt
  // also limits what drop sends before it closes, the gap also separates the two copies of the
  // repeat faults and precedes garbage, and extraBytes also sets the length of the garbage.
  opts.fault.kind = *kind;
  opts.fault.exceptionCode = static_cast<uint8_t>(exceptionCode);
  opts.fault.splitAt = splitAt;
  opts.fault.gap = unitsim::Millis(splitGapMs);
  opts.fault.extraBytes = extraBytes;
  opts.fault.delay = unitsim::Millis(lateMs);
  std::FILE* logOut = nullptr;
  if (!logFile.empty()) {
    // Append mode keeps the frames of earlier runs. The handle stays owned by main, which closes
    // it at the very end.
    logOut = std::fopen(logFile.c_str(), "a");
    if (!logOut) {
      std::fprintf(stderr, "ravik-unit-sim: cannot open %s\n", logFile.c_str());
      return 2;
    }
    unitsim::Bytes prefix;
    // Takes two digits at a time: "0103" gives the bytes 01 and 03. With an odd length the last
    // piece has one character and is rejected. An empty prefix lets every frame through.
    for (size_t i = 0; i < logPrefix.size(); i += 2) {
      const auto byte = logPrefix.substr(i, 2);
      // The digits are checked before the conversion because stoul would also accept a sign or
      // leading blanks, such as "+1".
      if (byte.size() != 2 || byte.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
        std::fprintf(stderr, "ravik-unit-sim: --log-prefix takes hex bytes\n");
        return 2;
      }
      prefix.push_back(static_cast<uint8_t>(std::stoul(byte, nullptr, 16)));
    }
    opts.log = std::make_shared<unitsim::FrameLog>(logOut, std::move(prefix));
  }

  // Installed before the fleet starts, so a signal that arrives during the start is remembered and
  // the loop below ends at once.
  std::signal(SIGINT, onSignal);
  std::signal(SIGTERM, onSignal);
  unitsim::Fleet fleet(opts);
  if (auto st = fleet.start(); !st) {
    std::fprintf(stderr, "ravik-unit-sim: %s\n", st.error().text().c_str());
    return 2;
  }
  const auto began = std::chrono::steady_clock::now();
  // Wakes ten times a second, so a signal or the end of --duration takes effect up to about 100 ms
  // late.
  while (!stopRequested) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (durationS > 0 && std::chrono::steady_clock::now() - began >= std::chrono::seconds(durationS)) break;
    // Without reconnecting, a unit is finished after its single session. Once none is running
    // there is nothing left to wait for.
    if (reconnectMs <= 0) {
      bool anyRunning = false;
      for (auto& u : fleet.units()) anyRunning |= u->running();
      if (!anyRunning) break;
    }
  }
  // Stopping joins the worker threads, so the totals printed next no longer change and nobody
  // writes to the log when it is closed.
  fleet.stop();
  std::fprintf(stderr, "ravik-unit-sim: %zu units, %llu requests answered or seen, %llu logins, %llu failed attempts\n",
               fleet.units().size(), static_cast<unsigned long long>(fleet.requests()),
               static_cast<unsigned long long>(fleet.logins()),
               static_cast<unsigned long long>(fleet.failedAttempts()));
  if (logOut) std::fclose(logOut);
  return 0;
}
