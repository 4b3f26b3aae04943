// Write commands through the built ravik process: the driver-manager
// stand-in sends RunRequests, simulated units over loopback receive the
// write requests, a private mosquitto carries the device-log lines. What is
// checked is what leaves the process: the frames each unit receives, what
// the unit holds afterwards, the answers and the device-log lines. Units are
// registered ten seconds after their login, so one driver serves the whole
// suite and the cases run in order.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "driver_rig.h"

using testsupport::waitFor;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

namespace e2e_command {

const std::string kMain = "13800000001";     // t1/d1: the plain cases; never polled
const std::string kTable = "13800000002";    // t2/d3 has no phone of its own: the table's; autoAddr
const std::string kBusy = "13800000003";     // tp/busy: polled every second, slow answers, behind a tap
const std::string kOffline = "13800000099";  // t3/offline: no unit logs in with it

// The hour-long interval keeps poll reads out of the exact frame comparisons on d1 and d3. With
// autoAddr false, t1 sends offsets as written, while t2 lowers them by one. The busy device has
// one tag in each of four areas, which makes every poll run four separate reads.
const std::string kStart = R"({
  "id": "drv",
  "tables": [
    {"id": "t1", "device": {"settings": {"interval": 3600, "autoAddr": false},
                            "tags": [{"id": "h0", "dataType": "Int16BE", "area": 3, "offset": 0}]},
     "devices": [{"id": "d1", "device": {"settings": {"phone": "13800000001", "unit": 1}}}]},
    {"id": "t2", "device": {"settings": {"phone": "13800000002", "interval": 3600, "autoAddr": true},
                            "tags": [{"id": "h0", "dataType": "Int16BE", "area": 3, "offset": 0}]},
     "devices": [{"id": "d3", "device": {"settings": {"unit": 2}}}]},
    {"id": "t3", "device": {"settings": {"interval": 3600}},
     "devices": [{"id": "offline", "device": {"settings": {"phone": "13800000099", "unit": 1}}}]},
    {"id": "tp", "device": {"settings": {"interval": 1},
                            "tags": [{"id": "h", "dataType": "Int16BE", "area": 3, "offset": 0},
                                     {"id": "i", "dataType": "Int16BE", "area": 4, "offset": 0},
                                     {"id": "c", "dataType": "Boolean", "area": 1, "offset": 0},
                                     {"id": "d", "dataType": "Boolean", "area": 2, "offset": 0}]},
     "devices": [{"id": "busy", "device": {"settings": {"phone": "13800000003", "unit": 1}}}]}
  ]
})";

// Every simulated unit starts from these registers, keyed by station and then by area. Station 2
// is there for d3, which shares its unit's line but has its own station number.
const std::string kRegisters =
    R"({"1":{"holding":{"0":[0,0,0,0,0,0,0,0,0,0,0,0]},"input":{"0":[5]},"coils":{"0":[0,0,0,0,0,0,0,0]},)"
    R"("discrete":{"0":[1]}},"2":{"holding":{"0":[0,0,0,0,0,0,0,0,0,0,0,0]}}})";

// Length of the Modbus RTU frame at the start of `b` (0 when not complete
// yet): requests from the driver, or answers from the unit.
size_t requestLength(const std::string& b) {
  if (b.size() < 2) return 0;
  const auto fc = static_cast<uint8_t>(b[1]);
  // Fixed-size requests have a station, a function code, two 16-bit fields and a two-byte CRC,
  // which makes 8.
  size_t n = 8;
  // Multiple writes carry their data length in byte 6: seven bytes of head, the data and two of
  // CRC. A byte count of 06 gives 9 + 6 = 15. Until that byte has arrived, SIZE_MAX makes the
  // comparison below fail, so the frame counts as incomplete.
  if (fc == 15 || fc == 16) n = b.size() < 7 ? SIZE_MAX : 9 + static_cast<uint8_t>(b[6]);
  return n <= b.size() ? n : 0;
}
size_t answerLength(const std::string& b) {
  if (b.size() < 3) return 0;
  const auto fc = static_cast<uint8_t>(b[1]);
  // Write answers echo 8 bytes. An answer with the high bit set in its function code is an
  // exception of 5 bytes, and a read answer is 5 bytes plus the count in byte 2, which is why
  // three bytes are needed before anything is decided.
  size_t n = 8;
  if (fc & 0x80)
    n = 5;
  else if (fc <= 4)
    n = 5 + static_cast<uint8_t>(b[2]);
  return n <= b.size() ? n : 0;
}

// A loopback relay between a unit and the driver that records what passes,
// in order: each chunk is recorded before it is passed on, so an answer is
// always recorded before the driver can have seen it.
class Tap {
 public:
  // The bytes of one read call, which may hold part of a frame or several frames; checkWire puts
  // the frames together again.
  struct Chunk {
    bool fromDriver;
    std::string bytes;
  };

  explicit Tap(int driverPort) : driverPort_(driverPort) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Port 0 lets the system choose a free port, and getsockname below reads back which one the
    // unit has to connect to.
    sockaddr_in a = loopback(0);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener_, 4);
    socklen_t len = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started last, since the thread uses the listener set up above.
    acceptor_ = std::thread([this] { acceptOne(); });
  }
  ~Tap() {
    // Ends the polling loop in acceptOne, which looks at the flag at least every 100 ms.
    stop_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    // Shutting the sockets down wakes relays blocked in read; without it the joins below could
    // wait forever.
    if (unit_ >= 0) ::shutdown(unit_, SHUT_RDWR);
    if (driver_ >= 0) ::shutdown(driver_, SHUT_RDWR);
    // The acceptor is joined before relays_ is walked, because it is the thread that adds to that
    // vector. The two connection descriptors are closed only after all joins, so no relay can use
    // a number that has since been given to another file.
    acceptor_.join();
    for (auto& t : relays_) t.join();
    if (unit_ >= 0) ::close(unit_);
    if (driver_ >= 0) ::close(driver_);
  }
  int port() const { return port_; }
  // Returns a copy taken under the lock, so the caller can walk it while the relays go on
  // recording.
  std::vector<Chunk> chunks() const {
    std::lock_guard l(mu_);
    return chunks_;
  }

 private:
  static sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
  }
  // Serves exactly one connection: the unit's is accepted first, then a matching one to the driver
  // is opened, and each direction gets its own thread. A second connection would not be relayed.
  void acceptOne() {
    pollfd p{listener_, POLLIN, 0};
    while (!stop_ && ::poll(&p, 1, 100) == 0) {
    }
    if (stop_) return;
    unit_ = ::accept(listener_, nullptr, nullptr);
    if (unit_ < 0) return;
    driver_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback(driverPort_);
    if (::connect(driver_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    // Without TCP_NODELAY small frames could be held back and merged, which would blur the timing
    // between the two sides.
    int one = 1;
    ::setsockopt(unit_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(driver_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    relays_.emplace_back([this] { relay(unit_, driver_, false); });
    relays_.emplace_back([this] { relay(driver_, unit_, true); });
  }
  void relay(int from, int to, bool fromDriver) {
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(from, buf, sizeof buf);
      // Zero is the end of the stream and a negative value an error; either ends this direction.
      // Only the writing side of the other socket is then shut, so the end is passed on while the
      // opposite relay can still drain.
      if (n <= 0) break;
      {
        std::lock_guard l(mu_);
        chunks_.push_back({fromDriver, std::string(buf, static_cast<size_t>(n))});
      }
      if (::write(to, buf, static_cast<size_t>(n)) != n) break;
    }
    ::shutdown(to, SHUT_WR);
  }

  int driverPort_;
  // For descriptors -1 means not opened, and the destructor skips a connection that was never
  // made.
  int listener_ = -1, port_ = 0, unit_ = -1, driver_ = -1;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::vector<std::thread> relays_;
  mutable std::mutex mu_;
  std::vector<Chunk> chunks_;
};

// What the whole suite shares. The rig is declared first and therefore destroyed last, after the
// tap and the unit handles that depend on it.
struct Environment {
  explicit Environment(testsupport::DriverRigOptions o) : rig(std::move(o)) {}
  testsupport::DriverRig rig;
  std::unique_ptr<Tap> tap;
  std::map<std::string, std::shared_ptr<unitsim::Unit>> units;
  // Atomic because the sender threads of the last case draw request ids at the same time.
  std::atomic<int> nextRequest{0};

  // The port decides the route: the driver's own port for a direct connection, or the tap's to
  // have the traffic recorded. The unit is kept under its phone so that cases can inject faults
  // and read its registers.
  std::shared_ptr<unitsim::Unit> startUnit(const std::string& phone, int port, unitsim::Fault fault = {}) {
    unitsim::UnitOptions o = rig.unitOptions(phone, kRegisters);
    o.port = static_cast<uint16_t>(port);
    o.fault = fault;
    return units[phone] = rig.startUnit(o);
  }

  // The request frames a unit received, in hex without the CRC.
  std::vector<std::string> frames(const std::string& phone) const {
    const std::string all = rig.frames();
    const std::string key = " " + phone + " rx ";
    std::vector<std::string> out;
    size_t at = 0;
    while (at < all.size()) {
      size_t end = all.find('\n', at);
      // A last line without its newline is still being written and is left for a later call.
      if (end == std::string::npos) break;
      const std::string line = all.substr(at, end - at);
      if (auto k = line.find(key); k != std::string::npos) {
        const std::string hex = line.substr(k + key.size());
        // The last six characters are the two CRC bytes, each with the space before it. A frame of
        // only six characters or fewer is kept whole.
        out.push_back(hex.size() > 6 ? hex.substr(0, hex.size() - 6) : hex);
      }
      at = end + 1;
    }
    return out;
  }
};

Environment* env = nullptr;

// Code 0 means that no usable answer came back, and error then names the step that failed. The
// driver's own answers in these cases carry 200 or 400.
struct Answer {
  int code = 0;
  std::string error;
};

// Sends a RunRequest and waits for its answer.
Answer run(const std::string& table, const std::string& device, const json& command) {
  driver::RunRequest req;
  // Each call has its own id (run-0, run-1 and so on), by which waitAnswer picks out its answer
  // even when several threads have commands under way.
  req.set_request(fmt::format("run-{}", env->nextRequest++));
  req.set_tableid(table);
  req.set_id(device);
  req.set_serialno("sn");
  req.set_command(command.dump());
  if (!env->rig.manager().sendRun(req)) return {0, "stream not open"};
  auto answer = env->rig.manager().waitAnswer("RunStream", req.request(), 30s);
  if (!answer) return {0, "no answer"};
  // With exceptions turned off a malformed text yields a discarded value, which is not an object
  // and so ends in the failure below.
  auto j = json::parse(answer->message, nullptr, false);
  if (!j.is_object()) return {0, "not JSON: " + answer->message};
  return {j["code"].get<int>(), j["error"].get<std::string>()};
}

// Builds one operation. In the cases with several ops only the first one sets single, and the
// whole series still goes out one request at a time.
json op(const std::string& area, const std::string& type, int offset, json value, bool single = false) {
  return {{"area", area}, {"dataType", type}, {"offset", offset}, {"Value", std::move(value)}, {"single", single}};
}

// Wraps the ops in a command; params holds named values that can replace an op's own Value where
// the op names a parameter.
json command(std::vector<json> ops, json params = json::object()) {
  return {{"id", "c1"}, {"name", "write"}, {"ops", std::move(ops)}, {"params", std::move(params)}};
}

// The frames a unit received while `body` ran.
std::vector<std::string> framesDuring(const std::string& phone, const std::function<void()>& body) {
  // Only the count is remembered, and the frames beyond it are returned. This works for a unit
  // that nothing else talks to meanwhile; the polled unit would mix its reads in.
  const size_t before = env->frames(phone).size();
  body();
  // The frame log is written as the unit reads; the answer came after that.
  auto all = env->frames(phone);
  return std::vector<std::string>(all.begin() + static_cast<long>(std::min(before, all.size())), all.end());
}

// Device-log messages on `topic`, in arrival order.
std::vector<std::string> logLines(const std::string& topic) { return env->rig.logMessages(topic); }

// An address the unit does not hold reads as 0, so a 0 here does not tell a missing register from
// a cleared one. An unknown phone throws.
uint16_t holding(const std::string& phone, uint8_t station, uint16_t address) {
  auto regs = env->units.at(phone)->registers();
  const auto& h = regs.station(station).holding;
  auto it = h.find(address);
  return it == h.end() ? 0 : it->second;
}

// All cases use the one environment made here, so register values and log lines of earlier cases
// are still there. A case therefore compares only the frames of its own calls and the newest log
// lines.
class Commands : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    testsupport::DriverRigOptions o;
    o.startDocument = kStart;
    env = new Environment(o);
    auto& rig = env->rig;
    ASSERT_TRUE(rig.launch());
    ASSERT_EQ(rig.firstStartAnswer(), R"({"code":200,"error":"","result":null})");
    ASSERT_TRUE(rig.manager().waitOpenStreams(7, 10s));

    // The tap has to exist before the busy unit starts, since that unit connects to the tap's
    // port.
    env->tap = std::make_unique<Tap>(rig.unitPort());
    env->startUnit(kMain, rig.unitPort());
    env->startUnit(kTable, rig.unitPort());
    // Every answer of the polled unit comes late, so that commands meet its
    // poll runs in the middle of an exchange.
    env->startUnit(kBusy, env->tap->port(), unitsim::Fault{unitsim::Fault::Kind::Late, 4, 3, 20ms, 5, 40ms});

    // A command that writes nothing succeeds once its unit is registered.
    const json nothing = command({op("holding", "Int16BE", 0, 0)});
    // Until the unit is registered a command is answered with 400, so this repeats it until 200
    // comes. The area holding is not one that commands write, which keeps the attempts from
    // leaving frames. The busy unit is awaited in its own case.
    for (const auto& [table, device] : {std::pair{"t1", "d1"}, {"t2", "d3"}})
      ASSERT_TRUE(waitFor([&] { return run(table, device, nothing).code == 200; }, 30s)) << table;
  }

  static void TearDownTestSuite() {
    // The units stop first so that their connections end, then the tap joins its threads, and the
    // rig goes last with the environment.
    env->rig.stopUnits();
    env->tap.reset();
    delete env;
    env = nullptr;
  }
};

TEST_F(Commands, RegistersInMultipleModeGoOutAsOneRequest) {
  Answer a;
  auto frames = framesDuring(kMain, [&] {
    a = run("t1", "d1",
            command({op("register", "Int16BE", 1, 11), op("register", "Int16BE", 2, 12),
                     op("register", "Int16BE", 3, 13)}));
  });
  EXPECT_EQ(a.code, 200) << a.error;
  // Three neighbouring registers merge into one function 16 request: start 1, count 3, six data
  // bytes, then 11, 12 and 13 as 000b, 000c and 000d.
  EXPECT_EQ(frames, (std::vector<std::string>{"01 10 00 01 00 03 06 00 0b 00 0c 00 0d"}));
  EXPECT_EQ(holding(kMain, 1, 2), 12);
}

TEST_F(Commands, RegistersInSingleModeOneRequestEachAndTheFirstFailureEndsTheSeries) {
  const json ops = command(
      {op("register", "Int16BE", 1, 21, true), op("register", "Int16BE", 2, 22), op("register", "Int16BE", 3, 23)});
  Answer a;
  auto frames = framesDuring(kMain, [&] { a = run("t1", "d1", ops); });
  EXPECT_EQ(a.code, 200) << a.error;
  EXPECT_EQ(frames, (std::vector<std::string>{"01 06 00 01 00 15", "01 06 00 02 00 16", "01 06 00 03 00 17"}));

  // The second write is answered with an exception.
  auto& unit = *env->units.at(kMain);
  // The empty fault uses up the first request's turn, so the exception meets the second one.
  unit.injectNext({});
  unit.injectNext(unitsim::Fault{unitsim::Fault::Kind::Exception, 2});
  const json again = command(
      {op("register", "Int16BE", 1, 31, true), op("register", "Int16BE", 2, 32), op("register", "Int16BE", 3, 33)});
  frames = framesDuring(kMain, [&] { a = run("t1", "d1", again); });
  EXPECT_EQ(a.code, 400);
  // Function 134 is 0x86, the write code 0x06 with the exception bit 0x80 set.
  EXPECT_EQ(a.error, "modbus: exception '2' (illegal data address), function '134'");
  EXPECT_EQ(frames, (std::vector<std::string>{"01 06 00 01 00 1f", "01 06 00 02 00 20"}));
  EXPECT_EQ(holding(kMain, 1, 1), 31) << "written before the failure: stays written";
  // 23 comes from the first series of this case; 33 would mean that the third request went out
  // after all.
  EXPECT_EQ(holding(kMain, 1, 3), 23) << "after the failure: not sent";
}

TEST_F(Commands, CoilsInBothModes) {
  struct Case {
    const char* name;
    json command;
    std::vector<std::string> frames;
  };
  // A single coil write encodes true as ff 00 and false as 00 00. In multiple mode the coils
  // become bits from the lowest address up: coils 1, 2 and 3 as false, true, true give binary 110,
  // the data byte 06, whatever the order of the ops.
  const Case cases[] = {
      {"true, single", command({op("coil", "Boolean", 5, true, true)}), {"01 05 00 05 ff 00"}},
      {"false, single", command({op("coil", "Boolean", 5, false, true)}), {"01 05 00 05 00 00"}},
      {"true, multiple", command({op("coil", "Boolean", 5, true)}), {"01 0f 00 05 00 01 01 01"}},
      {"false, multiple", command({op("coil", "Boolean", 5, false)}), {"01 0f 00 05 00 01 01 00"}},
      {"three coils, single: one request each",
       command({op("coil", "Boolean", 1, true, true), op("coil", "Boolean", 2, false), op("coil", "Boolean", 3, true)}),
       {"01 05 00 01 ff 00", "01 05 00 02 00 00", "01 05 00 03 ff 00"}},
      {"three coils, multiple: one bit each, lowest address first",
       command({op("coil", "Boolean", 3, true), op("coil", "Boolean", 1, false), op("coil", "Boolean", 2, true)}),
       {"01 0f 00 01 00 03 01 06"}},
  };
  for (const auto& c : cases) {
    Answer a;
    auto frames = framesDuring(kMain, [&] { a = run("t1", "d1", c.command); });
    EXPECT_EQ(a.code, 200) << c.name << ": " << a.error;
    EXPECT_EQ(frames, c.frames) << c.name;
  }
  const auto coils = env->units.at(kMain)->registers().station(1).coils;
  EXPECT_EQ((std::vector<bool>{coils.at(1), coils.at(2), coils.at(3)}), (std::vector<bool>{false, true, true}));
}

TEST_F(Commands, OverlapsWriteNothingOtherAreasSucceedEmptyAndParametersOverrideValues) {
  Answer a;
  // An Int32BE takes two registers, so both ops at 6 claim 6 and 7. The op at 4 overlaps nothing,
  // yet it must not go out either.
  auto frames = framesDuring(kMain, [&] {
    a = run(
        "t1", "d1",
        command({op("register", "Int16BE", 4, 1), op("register", "Int32BE", 6, 1), op("register", "Int32BE", 6, 2)}));
  });
  EXPECT_EQ(a.code, 400);
  EXPECT_EQ(a.error, "点表地址重合");
  EXPECT_TRUE(frames.empty()) << "nothing of the command is written";

  frames = framesDuring(kMain, [&] { a = run("t1", "d1", command({op("holding", "Int16BE", 4, 7)})); });
  EXPECT_EQ(a.code, 200) << a.error;
  EXPECT_TRUE(frames.empty());

  // Op p names a parameter that the command supplies, so 9 replaces its 1. Op q names one that is
  // absent and keeps its 5, and the extra parameter other has no effect.
  json p = op("register", "Int16BE", 8, 1);
  p["param"] = "p";
  json q = op("register", "Int16BE", 9, 5);
  q["param"] = "q";
  frames = framesDuring(kMain, [&] { a = run("t1", "d1", command({p, q}, {{"p", 9}, {"other", 3}})); });
  EXPECT_EQ(a.code, 200) << a.error;
  EXPECT_EQ(frames, (std::vector<std::string>{"01 10 00 08 00 02 04 00 09 00 05"}));
}

TEST_F(Commands, ValuesThatCannotBeEncodedRefuseTheCommandWhole) {
  Answer a;
  // 70000 is beyond the Int16 maximum of 32767. The first op is valid, but no frame may leave,
  // which shows that all values are encoded before anything is sent.
  auto frames = framesDuring(kMain, [&] {
    a = run("t1", "d1", command({op("register", "Int16BE", 1, 1), op("register", "Int16BE", 5, 70000)}));
  });
  EXPECT_EQ(a.code, 400);
  EXPECT_EQ(a.error, "modbus:写入类型转换失败:70000到Int16BE");
  EXPECT_TRUE(frames.empty());

  // The Boolean encodes to the single byte 1, while a register takes two.
  frames = framesDuring(kMain, [&] { a = run("t1", "d1", command({op("register", "Boolean", 1, true, true)})); });
  EXPECT_EQ(a.code, 400) << "a one-byte value cannot fill a register: refused, not reported as written";
  EXPECT_EQ(a.error, "写入值字节数与寄存器数不符:开始地址:1,长度:0,值:[1]");
  EXPECT_TRUE(frames.empty());

  a = run("t1", "d1", {{"ops", "not a list"}});
  EXPECT_EQ(a.code, 400);
  EXPECT_FALSE(a.error.empty());
}

TEST_F(Commands, TheTablesPhoneAndAutomaticAddressing) {
  // d3 has no phone: it is reached through its table's unit, at station 2,
  // with addresses lowered by one (0 wraps to 65535).
  Answer a;
  auto frames = framesDuring(kTable, [&] {
    a = run("t2", "d3", command({op("register", "Int16BE", 10, 1), op("register", "Int16BE", 0, 2)}));
  });
  EXPECT_EQ(a.code, 200) << a.error;
  // Offsets 10 and 0 are not neighbours and give two requests, whose order this case leaves open;
  // sorting makes the comparison independent of it.
  std::sort(frames.begin(), frames.end());
  EXPECT_EQ(frames, (std::vector<std::string>{"02 10 00 09 00 01 02 00 01", "02 10 ff ff 00 01 02 00 02"}));
  EXPECT_EQ(holding(kTable, 2, 9), 1);
}

TEST_F(Commands, AUnitThatIsNotLoggedInOrADeviceThatIsNotConfigured) {
  Answer a = run("t3", "offline", command({op("register", "Int16BE", 1, 1)}));
  EXPECT_EQ(a.code, 400);
  EXPECT_EQ(a.error, "写入指令时未找到手机号13800000099对应的连接！");
  EXPECT_TRUE(waitFor(
      [] {
        auto l = logLines("logs/default/error/t3/offline");
        return !l.empty() && l.back() == "指令执行失败:写入指令时未找到手机号13800000099对应的连接！";
      },
      5s));

  // An unknown device has no phone to show, so the text has nothing between 手机号 and 对应.
  a = run("t1", "nobody", command({op("register", "Int16BE", 1, 1)}));
  EXPECT_EQ(a.code, 400);
  EXPECT_EQ(a.error, "写入指令时未找到手机号对应的连接！");
}

TEST_F(Commands, ProgressAndResultsReachTheDeviceLog) {
  const std::string info = "logs/default/info/t1/d1";
  Answer a = run("t1", "d1", command({op("register", "Int16BE", 1, 1)}));
  ASSERT_EQ(a.code, 200) << a.error;
  std::vector<std::string> lines;
  // Log lines travel through the broker apart from the answer, so they may arrive after it. The
  // result line comes last, and once it is there the lines before it are too.
  ASSERT_TRUE(waitFor(
      [&] {
        lines = logLines(info);
        return !lines.empty() && lines.back() == "registerWriteMultipleRegisters写入指令成功:[0 1]";
      },
      5s));
  ASSERT_GE(lines.size(), 4u);
  // Earlier cases logged to the same topic, so only the newest four lines belong to this command.
  // The size check above keeps end() - 4 inside the vector.
  lines.erase(lines.begin(), lines.end() - 4);
  EXPECT_EQ(lines[0],
            "指令自动化处理开始:[{Id:c1 Name:write Ops:[{Index:<nil> Offset:1 Area:register DataType:Int16BE "
            "Single:false Param: Value:1 Length:0 ValueBytes:[]}] Params:map[]}]");
  EXPECT_EQ(lines[1].rfind("指令自动化处理结束:[{Id:c1 ", 0), 0u) << lines[1];
  // The value is shown as its encoded bytes: 1 as Int16BE is 0 and 1.
  EXPECT_EQ(lines[2], "写入命令:开始地址:1,长度:1,值:[0 1]");

  auto& unit = *env->units.at(kMain);
  unit.injectNext(unitsim::Fault{unitsim::Fault::Kind::Exception, 4});
  a = run("t1", "d1", command({op("register", "Int16BE", 1, 1)}));
  ASSERT_EQ(a.code, 400);
  EXPECT_TRUE(waitFor(
      [&] {
        auto l = logLines("logs/default/error/t1/d1");
        return !l.empty() && l.back() == "指令执行失败:" + a.error;
      },
      5s))
      << a.error;
}

// Checks the tap's record: after the login, the driver sends a request only
// once the answer to the one before has passed the tap. Every poll run of
// the busy unit is four reads in a row, so a write after a number of reads
// that is not a multiple of four came in the middle of a run.
struct WireCheck {
  size_t requests = 0, answers = 0, writes = 0, reads = 0;
  bool writeBetweenReadsOfOneRun = false;
  std::string fault;
};

// Replays the record in order and cuts each direction into frames. An incomplete frame stays in
// its buffer until a later chunk finishes it.
WireCheck checkWire(const std::vector<Tap::Chunk>& chunks) {
  WireCheck w;
  std::string toUnit, toDriver;
  bool loggedIn = false;
  for (const auto& c : chunks) {
    if (!loggedIn) {
      if (c.fromDriver) {
        toUnit += c.bytes;
        if (toUnit.size() >= 2) {
          loggedIn = true;
          // The driver's first two bytes acknowledge the login and are no Modbus frame; what the
          // unit sent before them is skipped. Bytes that follow them in the same chunk stay in the
          // buffer and are parsed with the driver's next one.
          toUnit.erase(0, 2);  // "OK"
        }
      }
      continue;
    }
    if (c.fromDriver) {
      toUnit += c.bytes;
      for (size_t n; (n = requestLength(toUnit)) > 0; toUnit.erase(0, n)) {
        // Equal counts mean that every earlier request has been answered. Only the first breach is
        // kept, since later ones may merely follow from it.
        if (w.requests != w.answers && w.fault.empty())
          w.fault =
              fmt::format("request {} sent while {} answers were outstanding", w.requests, w.requests - w.answers);
        ++w.requests;
        const auto fc = static_cast<uint8_t>(toUnit[1]);
        if (fc >= 1 && fc <= 4) {
          ++w.reads;
        } else {
          ++w.writes;
          // After 8 reads a write stands between two runs; after 6 the remainder is 2, so it cut
          // into the second run.
          if (w.reads % 4 != 0) w.writeBetweenReadsOfOneRun = true;
        }
      }
    } else {
      toDriver += c.bytes;
      for (size_t n; (n = answerLength(toDriver)) > 0; toDriver.erase(0, n)) ++w.answers;
    }
  }
  return w;
}

TEST_F(Commands, CommandsDuringPollsTakeTurnsExchangeByExchange) {
  // Polled once a second, four reads each answered 40 ms late.
  ASSERT_TRUE(waitFor([] { return env->frames(kBusy).size() >= 4; }, 30s));
  std::vector<std::future<std::vector<Answer>>> senders;
  // Each sender has its own pair of registers (1 and 2, 3 and 4, 5 and 6), so the final values do
  // not depend on how the threads interleave.
  for (int t = 0; t < 3; ++t)
    senders.push_back(std::async(std::launch::async, [t] {
      std::vector<Answer> got;
      for (int i = 0; i < 6; ++i) {
        got.push_back(
            run("tp", "busy",
                command({op("register", "Int16BE", 2 * t + 1, i, true), op("register", "Int16BE", 2 * t + 2, i)})));
        // Pauses of 37, 74 and 111 ms spread the commands over different points of the poll runs.
        std::this_thread::sleep_for(std::chrono::milliseconds(37 * (t + 1)));
      }
      return got;
    }));
  for (auto& s : senders)
    for (const auto& a : s.get()) EXPECT_EQ(a.code, 200) << a.error;
  // One more poll run after the commands.
  const size_t reads = env->frames(kBusy).size();
  // The senders have finished, so the further frames can only be poll reads; they show that
  // polling goes on after the commands.
  ASSERT_TRUE(waitFor([&] { return env->frames(kBusy).size() >= reads + 4; }, 5s));

  const WireCheck w = checkWire(env->tap->chunks());
  EXPECT_TRUE(w.fault.empty()) << w.fault;
  // Three senders with six commands each, and two single writes per command, make 36.
  EXPECT_EQ(w.writes, 3u * 6u * 2u);
  EXPECT_GE(w.reads, 8u);
  EXPECT_TRUE(w.writeBetweenReadsOfOneRun) << "a command waits for one exchange, not for the whole poll run";
  EXPECT_TRUE(logLines("logs/default/error/tp/busy").empty()) << "the polls succeed too";
  // Register 6 is the second one of sender t = 2, and 5 is the value of its last round.
  EXPECT_EQ(holding(kBusy, 1, 6), 5);
}

}  // namespace e2e_command
