#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/exit_flush.h"
#include "modbus/trace.h"

namespace {

using namespace std::chrono_literals;

std::string lineOf(int writer, int n) { return fmt::format("writer {} line {:06}\n", writer, n); }

// Everything readable from `fd` until the write end is closed.
std::string readAll(int fd) {
  std::string out;
  char buf[65536];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  return out;
}

// The lines of `text`, checked to be whole lines of lineOf(); per writer
// in the order appended. Returns how many there were.
size_t checkLines(const std::string& text, int writers) {
  std::vector<int> next(writers, 0);
  size_t count = 0;
  for (size_t at = 0; at < text.size();) {
    const size_t end = text.find('\n', at);
    EXPECT_NE(end, std::string::npos) << "a cut line at the end";
    if (end == std::string::npos) break;
    int w = -1, n = -1;
    EXPECT_EQ(std::sscanf(text.c_str() + at, "writer %d line %d", &w, &n), 2) << text.substr(at, end - at);
    if (w < 0 || w >= writers) break;
    EXPECT_GT(n, next[w] - 1) << "writer " << w << " out of order";
    EXPECT_EQ(text.substr(at, end + 1 - at), lineOf(w, n));
    next[w] = n + 1;
    ++count;
    at = end + 1;
  }
  return count;
}

TEST(TraceOutput, LinesFromSeveralThreadsArriveWholeAndInOrderWhileWrittenOut) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string received;
  std::thread reader([&] { received = readAll(fds[0]); });
  modbus::TraceOutput out(fds[1], 64u << 20);
  std::atomic<bool> done{false};
  std::thread flusher([&] {
    while (!done) out.flush();
  });
  constexpr int kWriters = 2, kLines = 20000;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int n = 0; n < kLines; ++n) out.append(lineOf(w, n));
    });
  }
  for (auto& t : writers) t.join();
  done = true;
  flusher.join();
  EXPECT_EQ(out.flush(), 0u);
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  EXPECT_EQ(checkLines(received, kWriters), size_t{kWriters * kLines});
}

// Standard output stops taking data (a full pipe nobody reads): tracing
// goes on without waiting, keeps at most its limit, drops whole lines and
// says how many.
TEST(TraceOutput, AStalledOutputNeitherHoldsUpTracingNorGrowsPastItsLimit) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  constexpr size_t kLimit = 64 * 1024;
  modbus::TraceOutput out(fds[1], kLimit);
  std::atomic<bool> done{false};
  std::atomic<uint64_t> dropped{0};
  std::thread flusher([&] {
    while (!done) {
      dropped += out.flush();
      std::this_thread::sleep_for(1ms);
    }
    dropped += out.flush();
  });
  constexpr int kLines = 20000;  // about 400 KB: more than the pipe and the limit hold
  for (int n = 0; n < kLines; ++n) out.append(lineOf(0, n));

  // Only now does anybody read.
  std::string received;
  std::thread reader([&] { received = readAll(fds[0]); });
  done = true;
  flusher.join();
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  const size_t lines = checkLines(received, 1);
  EXPECT_GT(dropped.load(), 0u);
  EXPECT_EQ(lines + dropped, size_t{kLines});
  EXPECT_LE(received.size(), kLimit + 1024 * 1024) << "the limit plus what the pipe took";
}

TEST(TraceOutput, WhatWaitsIsWrittenOnTheWayOut) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  auto out = std::make_shared<modbus::TraceOutput>(fds[1], 1024);
  modbus::TraceLogger trace("test: ", out);
  common::atExitFlush([out] { out->flushWithin(1s); });
  trace.log("modbus: sending 01 03 00 00 00 01 84 0a");
  common::flushForExit();
  ::close(fds[1]);
  const std::string text = readAll(fds[0]);
  ::close(fds[0]);
  EXPECT_EQ(text.rfind("test: ", 0), 0u) << text;
  EXPECT_NE(text.find(" modbus: sending 01 03 00 00 00 01 84 0a\n"), std::string::npos) << text;
}

}  // namespace

namespace {

// A frame line and a plain line carry the same local time stamp (the
// second's text is reused, so a stale one would show here after a second
// has passed) and the frame in spaced lower-case hex.
TEST(TraceLine, FrameLinesHaveTheLayoutOfPlainLinesWithTheCurrentSecond) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  auto output = std::make_shared<modbus::TraceOutput>(fds[1], 1 << 20);
  modbus::TraceLogger trace("p: ", output);
  const std::vector<uint8_t> frame = {0x00, 0x0a, 0xff, 0x10};
  const std::regex layout(R"(p: (\d{4})/(\d\d)/(\d\d) (\d\d):(\d\d):(\d\d) .*\n)");
  auto stampOf = [](const std::string& line) -> std::time_t {
    std::tm tm{};
    EXPECT_TRUE(strptime(line.c_str() + 3, "%Y/%m/%d %H:%M:%S", &tm)) << line;
    tm.tm_isdst = -1;
    return std::mktime(&tm);
  };
  for (int round = 0; round < 2; ++round) {
    const std::time_t before = std::time(nullptr);
    trace.logFrame("sending", frame);
    trace.logFrame("received", frame, "\n");
    trace.logFrame("empty", {});
    trace.log("plain");
    const std::time_t after = std::time(nullptr);
    output->flush();
    char buf[4096];
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    ASSERT_GT(n, 0);
    std::istringstream in(std::string(buf, static_cast<size_t>(n)));
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l + "\n");
    ASSERT_EQ(lines.size(), 4u);
    const std::vector<std::string> tails = {" modbus: sending 00 0a ff 10\n", " modbus: received 00 0a ff 10\n",
                                            " modbus: empty \n", " plain\n"};
    for (size_t i = 0; i < lines.size(); ++i) {
      EXPECT_TRUE(std::regex_match(lines[i], layout)) << lines[i];
      EXPECT_EQ(lines[i].substr(22), tails[i]) << lines[i];
      const std::time_t t = stampOf(lines[i]);
      EXPECT_GE(t, before) << lines[i];
      EXPECT_LE(t, after) << lines[i];
    }
    if (round == 0) std::this_thread::sleep_for(1100ms);
  }
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
