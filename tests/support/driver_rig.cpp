#include "driver_rig.h"

#include <asio/strand.hpp>
#include <nlohmann/json.hpp>

namespace testsupport {

namespace {

const std::string kRavik = RAVIK_BINARY_DIR "/src/cmd/ravik/ravik";

// The payload of each complete "topic payload" line on `topic`.
std::vector<std::string> payloadsIn(const std::string& log, const std::string& topic) {
  // The trailing space keeps data/a from matching data/ab.
  const std::string prefix = topic + " ";
  std::vector<std::string> out;
  // A last line without its newline is left out, as it may be only partly written. For topic
  // data/a, the line "data/a 1" at the start of the log has a 7-character prefix and its newline
  // at 8, so substr(7, 1) gives "1".
  for (size_t at = 0, end; at < log.size() && (end = log.find('\n', at)) != std::string::npos; at = end + 1) {
    if (log.compare(at, prefix.size(), prefix) == 0)
      out.push_back(log.substr(at + prefix.size(), end - at - prefix.size()));
  }
  return out;
}

}  // namespace

// Broker port 0 makes the rig run its own Mosquitto, whose observer port serves the subscribers;
// with a port given, ravik and the subscribers share it.
DriverRig::DriverRig(DriverRigOptions opts) : opts_(std::move(opts)), unitPort_(freePort()) {
  if (opts_.brokerPort == 0) broker_ = std::make_unique<Mosquitto>(opts_.broker);
  brokerPort_ = broker_ ? broker_->port() : opts_.brokerPort;
  observerPort_ = broker_ ? broker_->observerPort() : opts_.brokerPort;
  frameFile_ = std::fopen(dir_.file("frames.log").c_str(), "a");
  frameLog_ = std::make_shared<unitsim::FrameLog>(frameFile_);
}

// Units log through frameFile_, so their thread must be joined before the file closes.
DriverRig::~DriverRig() {
  stopUnits();
  std::fclose(frameFile_);
}

::testing::AssertionResult DriverRig::launch() {
  if (opts_.subscribe) {
    // Subscribes before ravik starts, so that its earliest messages are caught too.
    subscriber_ = subscribe("messages.log", {"data/#", "logs/#"});
    if (!subscriber_->running()) return ::testing::AssertionFailure() << "mosquitto_sub did not stay";
  }
  managersim::ManagerSim::Options m = opts_.manager;
  m.startDocument = opts_.startDocument;
  manager_ = std::make_unique<managersim::ManagerSim>(m);
  if (!manager_->start()) return ::testing::AssertionFailure() << "the manager stand-in did not start";

  // Ports set in opts_.config are overwritten with the rig's own; its other settings pass through.
  RavikConfig config = opts_.config;
  config.managerPort = manager_->port();
  config.brokerPort = brokerPort_;
  config.unitPort = unitPort_;
  dir_.write("config.yaml", config.yaml());
  launchedAt_ = std::chrono::system_clock::now();
  Process::Options r;
  r.argv = {kRavik, "--config", dir_.path()};
  ravik_ = std::make_unique<Process>(r);

  auto started = manager_->waitAnswer("StartStream", "start-1", std::chrono::seconds(20));
  if (!started) return ::testing::AssertionFailure() << "no answer to start-1:\n" << out();
  startAnswer_ = started->message;
  if (!waitForPort(unitPort_, std::chrono::seconds(5)))
    return ::testing::AssertionFailure() << "the unit port " << unitPort_ << " does not accept:\n" << out();
  return ::testing::AssertionSuccess();
}

// Tries up to 20 times with 500 ms each, so about 10 seconds at worst. The last process is
// returned even if it has ended, so a caller has to check running(), as launch() does.
std::unique_ptr<Process> DriverRig::subscribe(const std::string& file, const std::vector<std::string>& topics) const {
  Process::Options sub;
  sub.argv = {"mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(observerPort_), "-v"};
  for (const auto& t : topics) sub.argv.insert(sub.argv.end(), {"-t", t});
  sub.stdoutPath = dir_.file(file);
  std::unique_ptr<Process> p;
  for (int attempt = 0; attempt < 20; ++attempt) {
    p = std::make_unique<Process>(sub);
    // Also the time it takes to subscribe, before anything is published.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    if (p->running()) break;
  }
  return p;
}

// restart() lets units be started again after stopUnits(), which leaves the io_context stopped.
void DriverRig::startIo() {
  if (work_) return;
  io_.restart();
  work_ = std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(io_.get_executor());
  ioThread_ = std::thread([this] { io_.run(); });
}

unitsim::UnitOptions DriverRig::unitOptions(const std::string& phone, const std::string& registers) const {
  unitsim::UnitOptions o;
  o.port = static_cast<uint16_t>(unitPort_);
  o.phone = phone;
  o.registers = *unitsim::RegisterMap::fromJson(registers);
  o.reconnect = opts_.unitReconnect;
  o.log = frameLog_;
  return o;
}

std::shared_ptr<unitsim::Unit> DriverRig::startUnit(const unitsim::UnitOptions& options) {
  startIo();
  auto unit = std::make_shared<unitsim::Unit>(asio::make_strand(io_), options);
  unit->start();
  units_.push_back(unit);
  return unit;
}

std::shared_ptr<unitsim::Unit> DriverRig::startUnit(const std::string& phone, const std::string& registers,
                                                    unitsim::Fault fault) {
  unitsim::UnitOptions o = unitOptions(phone, registers);
  o.fault = fault;
  return startUnit(o);
}

void DriverRig::stopUnits() {
  if (!work_) return;
  for (auto& u : units_) u->stop();
  work_.reset();
  io_.stop();
  ioThread_.join();
}

// The caller picks the request id, and the answer is looked up by it. nullopt means either that
// the send failed or that no answer came within the limit.
std::optional<managersim::Answer> DriverRig::runCommand(const std::string& request,
                                                                   const std::string& table,
                                                                   const std::string& device,
                                                                   const std::string& command,
                                                                   std::chrono::milliseconds limit) {
  driver::RunRequest req;
  req.set_request(request);
  req.set_tableid(table);
  req.set_id(device);
  req.set_serialno("sn");
  req.set_command(command);
  if (!manager_->sendRun(req)) return std::nullopt;
  return manager_->waitAnswer("RunStream", request, limit);
}

std::vector<std::string> DriverRig::payloads(const std::string& topic) const { return payloadsIn(messages(), topic); }

std::vector<std::string> DriverRig::logMessages(const std::string& topic) const {
  std::vector<std::string> out;
  for (const auto& payload : payloads(topic)) {
    // Payloads that are not JSON objects, or whose message is absent or not text, are skipped:
    // parsing does not throw, and j is not const, so a missing key reads as null.
    auto j = nlohmann::json::parse(payload, nullptr, false);
    if (j.is_object() && j["message"].is_string()) out.push_back(j["message"].get<std::string>());
  }
  return out;
}

}  // namespace testsupport
