// The operations console in a real browser: the built ravik with simulated
// units, and headless Chromium driven by console_browser.py (selenium).
// The script writes a signal file when it wants a unit to go silent; this
// side watches for it and silences the unit.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "driver_rig.h"

using namespace std::chrono_literals;
using testsupport::waitFor;

namespace e2e_console {

const std::string kScript = RAVIK_SOURCE_DIR "/tests/e2e/console_browser.py";
const std::string kWatched = "13800000001";
const std::string kSilenced = "13800000002";
// A unit may send any bytes as its phone: this one is markup.
const std::string kMarkup = "<b>139</b><img src=x onerror=alert(1)>";

const std::string kDocument = R"({"id":"drv","tables":[{"id":"meters","device":{"settings":{"interval":1}},"devices":[
  {"id":"m1","device":{"settings":{"phone":"13800000001","unit":1,"overWrite":true},"tags":[
    {"id":"volts","dataType":"Int16BE","area":3,"offset":0}]}},
  {"id":"m2","device":{"settings":{"phone":"13800000002","unit":1,"overWrite":true},"tags":[
    {"id":"volts","dataType":"Int16BE","area":3,"offset":0}]}},
  {"id":"m3","device":{"settings":{"phone":"<b>139</b><img src=x onerror=alert(1)>","unit":1,"overWrite":true},
    "tags":[{"id":"volts","dataType":"Int16BE","area":3,"offset":0}]}}]}]})";

const std::string kRegisters = R"({"1":{"holding":{"0":[230]}}})";

struct Console {
  explicit Console(const std::string& token) {
    testsupport::DriverRigOptions o;
    o.startDocument = kDocument;
    o.config.loginTimeout = "2s";
    o.config.trace = false;  // the console's frames do not need the global trace
    o.config.metricsPort = testsupport::freePort();
    o.config.metricsToken = token;
    rig = std::make_unique<testsupport::DriverRig>(o);
    port = o.config.metricsPort;
  }

  // Launches ravik and the units; waits until every unit is registered.
  ::testing::AssertionResult start(const std::string& token) {
    if (auto launched = rig->launch(); !launched) return launched;
    if (!testsupport::waitForPort(port, 10s)) return ::testing::AssertionFailure() << "no operations listener";
    for (const auto& phone : {kWatched, kSilenced, kMarkup}) units.push_back(rig->startUnit(phone, kRegisters));
    // Units are registered some seconds after their login.
    const bool registered = waitFor(
        [&] {
          httplib::Client c("127.0.0.1", port);
          httplib::Headers h;
          if (!token.empty()) h.emplace("Authorization", "Bearer " + token);
          auto r = c.Get("/console/units", h);
          return r && r->status == 200 && r->body.find("\"online\":3") != std::string::npos;
        },
        40s);
    if (!registered) return ::testing::AssertionFailure() << "the units did not show as online";
    return ::testing::AssertionSuccess();
  }

  testsupport::RunResult browse(std::vector<std::string> args) {
    testsupport::Process::Options o;
    o.argv = {"/usr/bin/python3", kScript};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.env["HOME"] = rig->dir().path();  // chromium's own files stay in the test's folder
    return testsupport::run(o, 240s);
  }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port); }

  std::unique_ptr<testsupport::DriverRig> rig;
  std::vector<std::shared_ptr<unitsim::Unit>> units;
  int port = 0;
};

TEST(ConsoleInBrowser, FleetTableAndAUnitsLiveFrames) {
  Console console("");
  ASSERT_TRUE(console.start(""));
  const std::string signal = console.rig->dir().file("go-silent");
  std::atomic<bool> done{false};
  std::thread silencer([&] {
    while (!done && !std::filesystem::exists(signal)) std::this_thread::sleep_for(100ms);
    if (!done) console.units[1]->setFault(unitsim::Fault{unitsim::Fault::Kind::Silent});
  });
  auto r = console.browse({"open", "--base", console.base(), "--phone", kWatched, "--phone", kSilenced, "--phone",
                           kMarkup, "--html-phone", kMarkup, "--silent", kSilenced, "--filter", "0000002",
                           "--watch", kWatched, "--device", "m1", "--signal", signal});
  done = true;
  silencer.join();
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  // scripts/console-screenshot asks for the README's picture of this fleet.
  if (const char* shot = std::getenv("RAVIK_CONSOLE_SCREENSHOT")) {
    auto s = console.browse({"shot", "--base", console.base(), "--phone", kWatched, "--out", shot, "--settle", "6"});
    EXPECT_EQ(s.status, 0) << s.out << s.err;
  }
}

TEST(ConsoleInBrowser, ATokenGuardsEveryPage) {
  const std::string token = "t0k3n-for-the-test";
  Console console(token);
  ASSERT_TRUE(console.start(token));
  auto r = console.browse({"token", "--base", console.base(), "--phone", kWatched, "--token", token});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(console.rig->out().find(token), std::string::npos) << "the token was written to the log";
}

}  // namespace e2e_console
