// Writing blocks to a simulated unit over loopback TCP through the unit's
// session, from a thread that is not an io thread, as a gRPC request thread
// does: the frames the unit receives, what stays written after a failure,
// and the bounded wait (a deadline that also covers the wait in the
// session's queue, a stopped io_context).
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>
#include <asio/write.hpp>

#include <cstdio>
#include <future>
#include <thread>

#include "services/command/command.h"
#include "unit.h"

using namespace std::chrono_literals;

namespace unit_writer_cases {

using Clock = std::chrono::steady_clock;

const std::string kPhone = "13800000001";

// The driver's side (an io_context with two threads and an acceptor) and one
// simulated unit with a frame log, logged in and wrapped in a connection.
class UnitLink : public ::testing::Test {
 protected:
  // Both io_contexts must already be running before the unit starts, because the unit works on its
  // own thread. The driver's half of the login is done here with blocking calls on the test
  // thread: accept, read the login, answer "OK". Only then does the socket go to the session, so a
  // test begins with a link that is ready to write.
  void SetUp() override {
    // run() does not return for lack of work, because the work guards are members and exist before
    // this line.
    for (int i = 0; i < 2; ++i) driverThreads_.emplace_back([this] { driverIo_.run(); });
    unitThread_ = std::thread([this] { unitIo_.run(); });
    frames_ = std::tmpfile();

    unitsim::UnitOptions o;
    // The acceptor binds port 0 and listens from its construction, so the port the system chose is
    // known here and the unit's connect finds a listener.
    o.port = acceptor_.local_endpoint().port();
    o.phone = kPhone;
    o.registers =
        *unitsim::RegisterMap::fromJson(R"({"1":{"holding":{"0":[0,0,0,0,0]},"coils":{"0":[0,0,0,0,0,0,0,0]}}})");
    o.log = std::make_shared<unitsim::FrameLog>(frames_);
    unit_ = std::make_shared<unitsim::Unit>(asio::make_strand(unitIo_), o);
    unit_->start();

    asio::ip::tcp::socket s = acceptor_.accept();
    char login[64];
    (void)s.read_some(asio::buffer(login));
    // The login bytes were read only to take them off the stream; their content is not checked.
    asio::write(s, asio::buffer(std::string("OK")));
    // Session and connection share one strand, so handlers that go through it never overlap on the
    // two driver threads.
    auto strand = asio::make_strand(driverIo_.get_executor());
    session_ = std::make_shared<services::UnitSession>(
        kPhone, strand, std::make_shared<services::SessionShared>(modbus::LinkPolicy{}, "", metrics::Metrics::get()));
    session_->attach(modbus::UnitConnection::create(std::move(s), strand), nullptr);
    // The unit handles the "OK" on its own thread, so its state has to be polled. Without this
    // wait a test could write before the unit considers itself logged in.
    ASSERT_TRUE(waitUntil([&] { return unit_->loggedIn(); }));
  }

  // The unit and the session are told to end while their contexts still run. stop() then ends
  // run() even if handlers are pending, and it does no harm in a test that has already stopped
  // driverIo_. The threads must be joined before the members are destroyed, and the log file is
  // closed last, when no thread can write to it.
  void TearDown() override {
    unit_->stop();
    session_->retire(nullptr);
    driverWork_.reset();
    unitWork_.reset();
    driverIo_.stop();
    unitIo_.stop();
    for (auto& t : driverThreads_) t.join();
    unitThread_.join();
    std::fclose(frames_);
  }

  static bool waitUntil(const std::function<bool()>& ok, std::chrono::milliseconds limit = 3s) {
    const auto until = Clock::now() + limit;
    while (Clock::now() < until) {
      if (ok()) return true;
      std::this_thread::sleep_for(5ms);
    }
    // One more check after the limit, so a condition that came true during the last sleep still
    // counts.
    return ok();
  }

  // Every request frame the unit received, in hex ("01 05 00 05 ff 00 9c 3b").
  std::vector<std::string> frames() {
    // The log is read back through the same FILE that the unit writes to, so buffered lines are
    // flushed first and the position goes back to the end afterwards. Otherwise the next logged
    // frame could land over older ones.
    std::fflush(frames_);
    std::rewind(frames_);
    std::vector<std::string> out;
    char line[1024];
    while (std::fgets(line, sizeof line, frames_)) {
      std::string l(line);
      auto at = l.find(" rx ");
      // Skips the four characters of " rx " and drops the newline at the end: size - at - 5 is
      // what remains after both.
      if (at != std::string::npos) out.push_back(l.substr(at + 4, l.size() - at - 5));
    }
    std::fseek(frames_, 0, SEEK_END);
    return out;
  }

  // The frames without their CRC, which the link's own tests cover.
  std::vector<std::string> requests() {
    std::vector<std::string> out;
    // The CRC takes the last six characters, as in " 9c 3b": "01 05 00 05 ff 00 9c 3b" becomes "01
    // 05 00 05 ff 00". Shorter text is kept whole.
    for (auto& f : frames()) out.push_back(f.size() > 6 ? f.substr(0, f.size() - 6) : f);
    return out;
  }

  // The order of these members matters: destruction runs backwards, so session, unit, acceptor and
  // guards go before the io_contexts they use.
  asio::io_context driverIo_;
  asio::executor_work_guard<asio::io_context::executor_type> driverWork_{driverIo_.get_executor()};
  asio::io_context unitIo_;
  asio::executor_work_guard<asio::io_context::executor_type> unitWork_{unitIo_.get_executor()};
  asio::ip::tcp::acceptor acceptor_{driverIo_, {asio::ip::make_address("127.0.0.1"), 0}};
  std::vector<std::thread> driverThreads_;
  std::thread unitThread_;
  std::FILE* frames_ = nullptr;
  std::shared_ptr<unitsim::Unit> unit_;
  std::shared_ptr<services::UnitSession> session_;
};

// Coil data has one byte per coil, register data two bytes per register with the high byte first:
// {0, 1, 0, 2} holds the values 1 and 2.
services::WriteBlock block(const std::string& area, int64_t start, int64_t quantity, models::Bytes data) {
  return services::WriteBlock{area, start, quantity, std::move(data)};
}

// One write and all that it should cause: the frames without CRC, the function name reported back,
// and the coils left on the unit.
struct FrameCase {
  const char* name;
  services::WriteBlock block;
  bool single;
  std::vector<std::string> requests;
  std::string function;
  std::vector<bool> coils;  // coils 0-7 afterwards
};

// In single mode a non-zero byte means on, so 7 is sent as ff 00. In multiple mode {0, 1, 1} from
// coil 1 sets bits 1 and 2 of the data byte, which gives 06.
TEST_F(UnitLink, CoilBlocksInBothModes) {
  const FrameCase cases[] = {
      {"one coil on, single",
       block("coil", 5, 1, {1}),
       true,
       {"01 05 00 05 ff 00"},
       "coilWriteSingleCoil",
       {0, 0, 0, 0, 0, 1, 0, 0}},
      {"one coil off, single",
       block("coil", 5, 1, {0}),
       true,
       {"01 05 00 05 00 00"},
       "coilWriteSingleCoil",
       {0, 0, 0, 0, 0, 0, 0, 0}},
      {"one coil on, multiple",
       block("coil", 5, 1, {1}),
       false,
       {"01 0f 00 05 00 01 01 01"},
       "coilWriteMultipleCoils",
       {0, 0, 0, 0, 0, 1, 0, 0}},
      {"one coil off, multiple",
       block("coil", 5, 1, {0}),
       false,
       {"01 0f 00 05 00 01 01 00"},
       "coilWriteMultipleCoils",
       {0, 0, 0, 0, 0, 0, 0, 0}},
      {"three coils, single: one request each",
       block("coil", 1, 3, {1, 0, 7}),
       true,
       {"01 05 00 01 ff 00", "01 05 00 02 00 00", "01 05 00 03 ff 00"},
       "coilWriteSingleCoil",
       {0, 1, 0, 1, 0, 0, 0, 0}},
      {"three coils, multiple: packed lowest address first",
       block("coil", 1, 3, {0, 1, 1}),
       false,
       {"01 0f 00 01 00 03 01 06"},
       "coilWriteMultipleCoils",
       {0, 0, 1, 1, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    // Every case starts from all coils off.
    services::UnitWriter reset(session_, 1);
    ASSERT_TRUE(reset.WriteMultipleCoils(0, 8, {0}).ok());
    // The reset is a request too and is already in the log, so counting after it leaves only this
    // case's frames to compare.
    const size_t before = frames().size();

    services::UnitWriter writer(session_, 1);
    auto out = services::writeBlock(writer, c.block, c.single);
    ASSERT_TRUE(out) << c.name << ": " << out.error().text();
    EXPECT_EQ(out->Function, c.function) << c.name;
    auto all = requests();
    EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<long>(before), all.end()), c.requests) << c.name;
    const auto coils = unit_->registers().station(1).coils;
    for (uint16_t a = 0; a < 8; ++a) EXPECT_EQ(coils.at(a), c.coils[a]) << c.name << " coil " << a;
  }
}

TEST_F(UnitLink, SingleRegisterSeriesStopsAtTheFirstFailure) {
  unit_->injectNext({});  // the first write is answered
  // Faults are used up in order, one per request, so the exception meets the second register. The
  // third must then be missing from both the log and the unit.
  unit_->injectNext(unitsim::Fault{unitsim::Fault::Kind::Exception, 4});
  services::UnitWriter writer(session_, 1);
  auto out = services::writeBlock(writer, block("register", 1, 3, {0, 1, 0, 2, 0, 3}), true);
  ASSERT_FALSE(out);
  EXPECT_NE(out.error().text().find("modbus: exception '4'"), std::string::npos) << out.error().text();
  EXPECT_EQ(requests(), (std::vector<std::string>{"01 06 00 01 00 01", "01 06 00 02 00 02"}));
  const auto holding = unit_->registers().station(1).holding;
  EXPECT_EQ(holding.at(1), 1) << "written before the failure: stays written";
  EXPECT_EQ(holding.at(3), 0) << "after the failure: not sent";
}

TEST_F(UnitLink, MultipleRegistersGoOutAsOneRequest) {
  services::UnitWriter writer(session_, 1);
  auto out = services::writeBlock(writer, block("register", 1, 3, {0, 1, 0, 2, 0, 3}), false);
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(out->Function, "registerWriteMultipleRegisters");
  // The unit's answer repeats the quantity, here 3 as two bytes.
  EXPECT_EQ(out->Returned, (modbus::Bytes{0, 3}));
  EXPECT_EQ(requests(), (std::vector<std::string>{"01 10 00 01 00 03 06 00 01 00 02 00 03"}));
}

// Keeps the session busy with one long exchange, as a poll run on a slow
// unit would, until released.
class BusySession {
 public:
  // command() blocks its caller, so it runs on a thread of its own. The constructor returns only
  // after the operation itself has set the promise, so from then on the session is certainly
  // occupied and later writes have to queue.
  explicit BusySession(services::UnitSession& session) {
    auto taken = std::make_shared<std::promise<void>>();
    auto held = taken->get_future();
    auto release = release_.get_future().share();
    busy_ = std::async(std::launch::async, [&session, taken, release] {
      session.command(
          1,
          [taken, release](modbus::Client&) -> asio::awaitable<modbus::Reply> {
            taken->set_value();
            // Polls with a timer instead of blocking on the future, which would hold a driver
            // thread and the strand with it.
            while (release.wait_for(0ms) != std::future_status::ready) {
              asio::steady_timer t(co_await asio::this_coro::executor, 5ms);
              co_await t.async_wait(asio::use_awaitable);
            }
            co_return modbus::Reply{};
          },
          Clock::now() + 10s);
    });
    held.wait();
  }
  // Waits for the command to return, so a test should call release() first, and only once, since a
  // promise can be set a single time.
  ~BusySession() { busy_.wait(); }
  void release() { release_.set_value(); }

 private:
  std::promise<void> release_;
  std::future<void> busy_;
};

TEST_F(UnitLink, TheDeadlineCoversTheWaitInTheQueueAndAnAbandonedWriteIsNeverSent) {
  BusySession poll(*session_);
  services::UnitWriter writer(session_, 1, Clock::now() + 300ms);
  const auto since = Clock::now();
  auto r = writer.WriteSingleRegister(4, 0x1234);
  const auto waited = Clock::now() - since;
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error->text(), "context deadline exceeded");
  // The deadline was fixed slightly before the clock reading in since, so the measured wait can
  // fall a little short of 300 ms.
  EXPECT_GE(waited, 250ms);
  EXPECT_LT(waited, 2s);

  poll.release();
  // The unit is free again: a fresh write goes through, the abandoned one
  // never reached the unit.
  services::UnitWriter next(session_, 1);
  ASSERT_TRUE(next.WriteSingleRegister(3, 7).ok());
  // Only the second write shows up. A request for register 4 here would mean that the expired
  // write had stayed in the queue and gone out after its caller was told it failed.
  EXPECT_EQ(requests(), (std::vector<std::string>{"01 06 00 03 00 07"}));
  EXPECT_EQ(unit_->registers().station(1).holding.at(4), 0);
}

TEST_F(UnitLink, AWaitEndsAtOnceWhenTheIoContextStops) {
  BusySession poll(*session_);
  services::UnitWriter writer(session_, 1);  // no deadline
  auto pending = std::async(std::launch::async, [&] { return writer.WriteSingleRegister(4, 1); });
  // Gives the other thread time to reach the queue; the check below shows that it is still waiting
  // there.
  std::this_thread::sleep_for(100ms);
  ASSERT_EQ(pending.wait_for(0ms), std::future_status::timeout) << "waits in the queue";
  const auto since = Clock::now();
  // From here no handler runs on the driver's side, so no completion can wake the writer: it has
  // to notice the stop by itself.
  driverIo_.stop();
  ASSERT_EQ(pending.wait_for(2s), std::future_status::ready);
  EXPECT_LT(Clock::now() - since, 500ms);
  auto r = pending.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error->text(), "modbus: io context stopped");
  poll.release();
}

}  // namespace unit_writer_cases
