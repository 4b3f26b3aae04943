// The floor of the fleet benchmark: a bare Modbus master built from the
// `modbus` library. It accepts the units, answers their login "OK" and, on
// one timer per unit, does the driver's read plan for the benchmark's
// units — per station (1 and 2) holding registers 0..19 and 100..119 — as
// exchanges only: no decoding, no points, no logs. What it costs is the
// cost of the exchanges themselves, the figure the driver is measured
// against.
//
//   ravik-fleet-floor --listen 0 --period 1
//
// Prints {"event":"listening","port":P} when ready, and one line of
// counters {"event":"stats",...} on SIGUSR1 and at the end (SIGINT,
// SIGTERM).
#include <sys/resource.h>

#include <CLI/CLI.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <thread>

#include "modbus/client.h"

namespace {

constexpr auto asTuple = asio::experimental::as_tuple(asio::use_awaitable);
using Clock = std::chrono::steady_clock;

struct Counters {
  std::atomic<uint64_t> units{0}, due{0}, done{0}, skipped{0}, exchanges{0}, failed{0};
};

void printStats(const Counters& c, const char* event) {
  std::printf(R"({"event":"%s","units":%llu,"due":%llu,"done":%llu,"skipped":%llu,"exchanges":%llu,"failed":%llu})"
              "\n",
              event, static_cast<unsigned long long>(c.units.load()), static_cast<unsigned long long>(c.due.load()),
              static_cast<unsigned long long>(c.done.load()), static_cast<unsigned long long>(c.skipped.load()),
              static_cast<unsigned long long>(c.exchanges.load()), static_cast<unsigned long long>(c.failed.load()));
  std::fflush(stdout);
}

// One unit: login, then a run of the read plan at every tick; a tick that
// finds the previous run still going is skipped, as the driver's scheduler
// does.
asio::awaitable<void> serveUnit(asio::ip::tcp::socket socket, Clock::duration period, Counters& counters) {
  char login[64];
  auto [lec, ln] = co_await socket.async_read_some(asio::buffer(login), asTuple);
  if (lec || ln == 0) co_return;
  auto [wec, wn] = co_await asio::async_write(socket, asio::buffer("OK", 2), asTuple);
  (void)wn;
  if (wec) co_return;
  ++counters.units;
  auto conn = modbus::UnitConnection::create(std::move(socket));
  std::unique_ptr<modbus::Client> stations[2];
  for (int s = 0; s < 2; ++s) {
    auto handler = modbus::NewTCPRTUClientHandler(conn);
    handler->SlaveId = static_cast<uint8_t>(s + 1);
    handler->Timeout = std::chrono::seconds(10);
    stations[s] = modbus::NewClient(handler);
  }
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto next = Clock::now() + period;
  while (conn->isOpen()) {
    timer.expires_at(next);
    auto [tec] = co_await timer.async_wait(asTuple);
    if (tec) co_return;
    ++counters.due;
    ++counters.done;
    for (auto& client : stations) {
      for (uint16_t start : {uint16_t{0}, uint16_t{100}}) {
        modbus::Reply r = co_await client->ReadHoldingRegisters(start, 20);
        ++counters.exchanges;
        if (!r.ok()) ++counters.failed;
      }
    }
    next += period;
    for (auto now = Clock::now(); next <= now; next += period) {
      ++counters.due;
      ++counters.skipped;
    }
  }
}

asio::awaitable<void> acceptLoop(asio::ip::tcp::acceptor& acceptor, Clock::duration period, Counters& counters) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asTuple);
    if (ec) {
      if (ec == asio::error::operation_aborted) co_return;
      asio::steady_timer pause(acceptor.get_executor(), std::chrono::milliseconds(10));
      co_await pause.async_wait(asTuple);
      continue;
    }
    asio::co_spawn(acceptor.get_executor(), serveUnit(std::move(socket), period, counters), [](std::exception_ptr e) {
      if (!e) return;
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        std::fprintf(stderr, "floor: unit ended: %s\n", ex.what());
      }
    });
  }
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Bare Modbus master over a fleet of units: the exchanges alone, for comparison with the driver"};
  uint16_t port = 0;
  double periodS = 1;
  unsigned threads = 1;
  app.add_option("--listen", port, "port on 127.0.0.1 (0: a free one, printed)")->capture_default_str();
  app.add_option("--period", periodS, "seconds between the runs of one unit")->capture_default_str();
  app.add_option("--threads", threads, "threads running the io_context")->capture_default_str();
  CLI11_PARSE(app, argc, argv);

  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
  const auto period =
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(periodS > 0 ? periodS : 1));

  asio::io_context io;
  Counters counters;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), port});
  acceptor.listen(asio::socket_base::max_listen_connections);
  std::printf(R"({"event":"listening","port":%u})"
              "\n",
              static_cast<unsigned>(acceptor.local_endpoint().port()));
  std::fflush(stdout);

  asio::co_spawn(io, acceptLoop(acceptor, period, counters), [](std::exception_ptr) {});
  asio::signal_set stats(io, SIGUSR1);
  std::function<void(const asio::error_code&, int)> onStats = [&](const asio::error_code& ec, int) {
    if (ec) return;
    printStats(counters, "stats");
    stats.async_wait(onStats);
  };
  stats.async_wait(onStats);
  asio::signal_set ends(io, SIGINT, SIGTERM);
  ends.async_wait([&](const asio::error_code&, int) {
    printStats(counters, "end");
    io.stop();
  });

  std::vector<std::thread> pool;
  for (unsigned i = 1; i < threads; ++i) pool.emplace_back([&] { io.run(); });
  io.run();
  for (auto& t : pool) t.join();
  return 0;
}
