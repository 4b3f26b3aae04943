// Whole exchanges with the unit simulator over loopback TCP: one
// connection, and many connections at once. Driver side and simulator run
// in this process, one io thread each, on the same two cores.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <future>
#include <thread>

#include "fleet.h"
#include "modbus/client.h"

namespace {

void raiseFileLimit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
}

class Harness {
 public:
  explicit Harness(unsigned units)
      : work_(asio::make_work_guard(io_)), acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    raiseFileLimit();
    acceptor_.listen(4096);
    unitsim::FleetOptions fo;
    fo.port = acceptor_.local_endpoint().port();
    fo.phonePattern = "1380000{:04}";
    fo.units = units;
    fo.threads = 1;
    fo.registers = *unitsim::RegisterMap::fromJson(R"({"1": {"holding": {"0": [1,2,3,4,5,6,7,8,9,10]}}})");
    fleet_ = std::make_unique<unitsim::Fleet>(fo);
    (void)fleet_->start();
    for (unsigned i = 0; i < units; ++i) {
      asio::ip::tcp::socket s = acceptor_.accept();
      char buf[64];
      s.read_some(asio::buffer(buf));
      asio::write(s, asio::buffer(std::string("OK")));
      auto conn = modbus::UnitConnection::create(std::move(s));
      auto h = modbus::NewTCPRTUClientHandler(conn);
      h->SlaveId = 1;
      h->Timeout = std::chrono::seconds(10);
      conns_.push_back(conn);
      clients_.push_back(modbus::NewClient(h));
    }
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Harness() {
    work_.reset();
    io_.stop();
    thread_.join();
    fleet_->stop();
  }

  // One exchange on every connection, all at once; the count that failed.
  int round(int perConnection) {
    std::atomic<size_t> left{clients_.size()};
    std::atomic<int> failed{0};
    std::promise<void> done;
    for (auto& c : clients_) {
      asio::co_spawn(
          io_,
          [&, client = c.get()]() -> asio::awaitable<void> {
            for (int i = 0; i < perConnection; ++i) {
              auto r = co_await client->ReadHoldingRegisters(0, 10);
              if (!r.ok()) ++failed;
            }
            if (--left == 0) done.set_value();
          },
          [](std::exception_ptr) {});
    }
    done.get_future().wait();
    return failed.load();
  }

  // Declared first: the sockets below must go before their io_context.
  asio::io_context io_;
  std::vector<std::shared_ptr<modbus::UnitConnection>> conns_;
  std::vector<std::unique_ptr<modbus::Client>> clients_;

 private:
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::ip::tcp::acceptor acceptor_;
  std::unique_ptr<unitsim::Fleet> fleet_;
  std::thread thread_;
};

// The command path: a thread outside the io_context hands each exchange
// over and waits for it.
void BM_ExchangeBlocking(benchmark::State& state) {
  Harness h(1);
  int failed = 0;
  for (auto _ : state) {
    auto r = modbus::waitFor(h.conns_[0], h.clients_[0]->ReadHoldingRegisters(0, 10));
    failed += r.ok() ? 0 : 1;
  }
  state.counters["failed"] = failed;
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ExchangeBlocking)->UseRealTime()->MinTime(2);

// The poll path: coroutines on the io_context, `range(0)` connections, a
// batch of exchanges one after another on each per iteration.
void BM_ExchangeCoroutines(benchmark::State& state) {
  const auto units = static_cast<unsigned>(state.range(0));
  Harness h(units);
  const int perConnection = units == 1 ? 1000 : 10;
  int failed = 0;
  for (auto _ : state) failed += h.round(perConnection);
  state.counters["failed"] = failed;
  state.SetItemsProcessed(state.iterations() * units * perConnection);
}
BENCHMARK(BM_ExchangeCoroutines)->Arg(1)->Arg(1000)->UseRealTime()->MinTime(2)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
