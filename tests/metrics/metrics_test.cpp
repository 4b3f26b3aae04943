// The figures' own logic: how an exchange's outcome is told, how the
// lock-free histogram fills its buckets, and that the text form is what a
// Prometheus server reads.
#include <gtest/gtest.h>

#include <thread>

#include "metrics/metrics.h"
#include "modbus/connection.h"
#include "services/session/unit_stats.h"

namespace {

using metrics::Outcome;

// The outcome comes from the kind the link gave its error, never from the
// text: a check failure that mentions a time-out is still a check failure.
TEST(ClassifyExchange, EachOutcomeFromTheKindOfTheLinksError) {
  // A reply as the link or the client would hand it over, and the outcome it must be counted as.
  struct Case {
    modbus::Reply reply;
    Outcome want;
  };
  // Builds an error that carries a kind. Reply::failure, used in other rows, gives none, and such
  // an error counts as a check failure even when its text reads "i/o timeout", as the last row
  // shows.
  auto failed = [](const char* text, modbus::LinkFault fault) {
    return modbus::Reply{{}, modbus::linkError(text, fault), std::nullopt};
  };
  modbus::Reply exception = modbus::Reply::failure("modbus: exception '2' (illegal data address), function '131'");
  // The record is what makes this an exception; with the text alone the reply would be classed
  // with the other plain failures.
  exception.exception = modbus::ModbusError{};
  const Case cases[] = {
      {modbus::Reply{{1, 2}, std::nullopt, std::nullopt}, Outcome::Ok},
      {exception, Outcome::Exception},
      {failed("read tcp 127.0.0.1:58588->127.0.0.1:4000: i/o timeout", modbus::LinkFault::Timeout), Outcome::Timeout},
      {failed(modbus::kDeadlineExceeded, modbus::LinkFault::Timeout), Outcome::Timeout},
      {failed("read tcp 127.0.0.1:58588->127.0.0.1:4000: connection reset by peer", modbus::LinkFault::Closed),
       Outcome::ConnectionError},
      {failed("EOF", modbus::LinkFault::Closed), Outcome::ConnectionError},
      {failed("modbus: connection is closed", modbus::LinkFault::Closed), Outcome::ConnectionError},
      {failed(modbus::kIoStopped, modbus::LinkFault::Stopped), Outcome::ConnectionError},
      {modbus::Reply::failure("modbus: response crc '1' does not match expected '2'"), Outcome::CheckFailure},
      {modbus::Reply::failure("read tcp a->b: i/o timeout"), Outcome::CheckFailure},
  };
  // A successful reply has no error to print, so the message falls back to "ok" instead of reading
  // an empty optional.
  for (const auto& c : cases)
    EXPECT_EQ(services::classifyExchange(c.reply), c.want) << (c.reply.error ? c.reply.error->text() : "ok");
}

// The bounds are in seconds while the observations come in microseconds, so the conversion is
// tested along with the buckets.
TEST(Histogram, BucketsAreCumulativeWithBoundsInclusive) {
  metrics::Histogram h("h_seconds", "help", {0.001, 0.01});
  using std::chrono::microseconds;
  // 1000 us falls exactly on the first bound and belongs to it; 1001 us is the first value beyond
  // and goes to the second bucket; 20000 us is above both bounds.
  for (auto d : {microseconds(500), microseconds(1000), microseconds(1001), microseconds(20000)}) h.Observe(d);
  const auto f = h.collect();
  ASSERT_EQ(f.metric.size(), 1u);
  const auto& hist = f.metric[0].histogram;
  // Two bounds give three buckets, the last one being +Inf.
  ASSERT_EQ(hist.bucket.size(), 3u);
  EXPECT_EQ(hist.bucket[0].cumulative_count, 2u);  // 0.5 ms and exactly 1 ms
  EXPECT_EQ(hist.bucket[1].cumulative_count, 3u);
  EXPECT_EQ(hist.bucket[2].cumulative_count, 4u);  // +Inf
  EXPECT_EQ(hist.sample_count, 4u);
  // 500 + 1000 + 1001 + 20000 = 22501 us, or 0.022501 s. A tolerance is used because the sum is a
  // floating-point number.
  EXPECT_NEAR(hist.sample_sum, 0.022501, 1e-9);
}

TEST(Histogram, ConcurrentObservationsAreAllCounted) {
  metrics::Histogram h("c_seconds", "help", {0.001});
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      // The two durations lie on either side of the 1 ms bound, so the threads compete for both
      // buckets: in each thread 3334 observations go above it and 6666 below.
      for (int i = 0; i < 10000; ++i) h.Observe(std::chrono::microseconds(i % 3 == 0 ? 2000 : 10));
    });
  // Joined before collecting, so no observation is still under way and the totals can be compared
  // exactly.
  for (auto& t : threads) t.join();
  const auto hist = h.collect().metric[0].histogram;
  EXPECT_EQ(hist.sample_count, 40000u);
  EXPECT_EQ(hist.bucket.back().cumulative_count, 40000u);
}

// Counting an exchange moves its function's and outcome's series, the
// latency histogram and the unit's counts; an unknown function lands in
// "other", an exception code keeps its function.
TEST(Metrics, ExchangesByFunctionAndOutcomeInTheTextForm) {
  // The metrics object is shared by the whole process and other tests may have moved it, so the
  // checks below compare with values read beforehand and not with fixed numbers.
  auto& m = metrics::Metrics::get();
  auto value = [&](const char* f, const char* o) {
    return m.value("ravik_exchanges_total", {{"function", f}, {"outcome", o}});
  };
  const double okBefore = value("read_holding_registers", "ok");
  const double otherBefore = value("other", "check_failure");
  const double histBefore = m.value("ravik_exchange_duration_seconds");
  services::UnitStats unit("127.0.0.1:1", std::chrono::system_clock::now());
  services::countExchange(m, 3, modbus::Reply{{0, 1}, std::nullopt, std::nullopt}, std::chrono::milliseconds(2), &unit);
  // 0x83 is function 3 with the exception bit 0x80 set. The bit is dropped to find the function,
  // so this call adds to read_holding_registers; its outcome stays "ok" because that is taken from
  // the reply, which holds no error.
  services::countExchange(m, 0x83, modbus::Reply{{0, 1}, std::nullopt, std::nullopt}, std::chrono::milliseconds(2),
                          &unit);
  services::countExchange(m, 99, modbus::Reply::failure("modbus: response data is empty"), std::chrono::milliseconds(1),
                          &unit);
  // Two more, from function codes 3 and 0x83.
  EXPECT_EQ(value("read_holding_registers", "ok"), okBefore + 2);
  EXPECT_EQ(value("other", "check_failure"), otherBefore + 1);
  // For a histogram value() gives the number of observations. It rises by three because failed
  // exchanges are timed too.
  EXPECT_EQ(m.value("ravik_exchange_duration_seconds"), histBefore + 3);
  // The unit's counts are compared outright, since this object was created for the test and
  // started at zero.
  EXPECT_EQ(unit.exchangesOk(), 2u);
  EXPECT_EQ(unit.exchangesFailed(), 1u);
  EXPECT_EQ(unit.lastError(), "modbus: response data is empty");

  const std::string text = m.render();
  EXPECT_NE(text.find("# TYPE ravik_exchanges_total counter\n"), std::string::npos);
  // The text stops at the space before the number: the value depends on what ran earlier in the
  // process, while the name and the labels do not.
  EXPECT_NE(text.find("ravik_exchanges_total{function=\"read_holding_registers\",outcome=\"ok\"} "), std::string::npos);
  EXPECT_NE(text.find("# TYPE ravik_exchange_duration_seconds histogram\n"), std::string::npos);
  EXPECT_NE(text.find("ravik_exchange_duration_seconds_bucket{le=\"+Inf\"} "), std::string::npos);
  // Nothing in this test touches this counter, yet its line must be in the output.
  EXPECT_NE(text.find("ravik_stale_bytes_discarded_total "), std::string::npos);
}

}  // namespace
