// One traced frame line: the way the transport formats it today (the hex
// text and the message made first, then the line) against logFrame, which
// builds the line once in the thread's own buffer. The lines gather in a
// TraceOutput over /dev/null, written out every 4096 lines.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <vector>

#include "common/gofmt.h"
#include "modbus/trace.h"

namespace {

struct Sink {
  int fd = ::open("/dev/null", O_WRONLY);
  std::shared_ptr<modbus::TraceOutput> output = std::make_shared<modbus::TraceOutput>(fd, size_t{64} << 20);
  modbus::TraceLogger trace{"test: ", output};
  ~Sink() { ::close(fd); }
};

// An answer to a read of 20 registers, as traced on receipt.
std::vector<uint8_t> frame() {
  std::vector<uint8_t> f(5 + 40);
  for (size_t i = 0; i < f.size(); ++i) f[i] = static_cast<uint8_t>(i * 37);
  return f;
}

void BM_TraceFormattedFirst(benchmark::State& state) {
  Sink s;
  const auto f = frame();
  size_t n = 0;
  for (auto _ : state) {
    s.trace.log(fmt::format("modbus: {} {}{}", "received", gofmt::hexSpaced(f), "\n"));
    if (++n % 4096 == 0) s.output->flush();
  }
}
BENCHMARK(BM_TraceFormattedFirst);

void BM_TraceLogFrame(benchmark::State& state) {
  Sink s;
  const auto f = frame();
  size_t n = 0;
  for (auto _ : state) {
    s.trace.logFrame("received", f, "\n");
    if (++n % 4096 == 0) s.output->flush();
  }
}
BENCHMARK(BM_TraceLogFrame);

}  // namespace
