// The rotating file writer: rotated names, gzip of rotated files, retention
// by count and by age, and records that survive rotation and concurrency.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "logger/logger.h"
#include "logger/rotate.h"
#include "process.h"

namespace logger {
namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;
using namespace std::chrono_literals;

// 2026-12-15T03:26:18.123Z
const system_clock::time_point kT0 = system_clock::time_point(std::chrono::milliseconds(1797305178123));

// A file that can't be opened yields a text naming its path, so the comparison fails with a useful
// message. gzread returns 0 at the end and a negative number on error, and either one ends the
// loop with what was read so far.
std::string gunzip(const std::string& path) {
  gzFile f = gzopen(path.c_str(), "rb");
  if (!f) return "<cannot open " + path + ">";
  std::string out;
  char buf[4096];
  int n;
  while ((n = gzread(f, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  gzclose(f);
  return out;
}

// Reads in binary so that line ends stay as written. A missing file gives an empty string, not an
// error.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The set sorts the names. Rotated names hold fixed-width times, so for one log file their name
// order is also their order in time.
std::set<std::string> listDir(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// A clock the test moves by hand.
struct ManualClock {
  // The count is shared, so a clock already handed to a writer sees later calls of advance. It is
  // atomic so that another thread may read it meanwhile. The start value equals kT0.
  std::shared_ptr<std::atomic<int64_t>> ms = std::make_shared<std::atomic<int64_t>>(1797305178123);
  WallClock fn() const {
    // The lambda holds its own copy of the pointer, which keeps the count alive for as long as the
    // clock function exists.
    return [p = ms] { return system_clock::time_point(std::chrono::milliseconds(p->load())); };
  }
  void advance(std::chrono::milliseconds d) { *ms += d.count(); }
};

TEST(RotatedNames, FormAndParse) {
  // The time goes in front of the last extension only, so app.tar.gz keeps ".tar" before it. A dot
  // in a folder name, as in /d.x/app, is not taken for an extension.
  struct Case {
    std::string path, want;
  } cases[] = {
      {"/var/log/app.log", "/var/log/app-2026-12-15T03-26-18.123.log"},
      {"app", "app-2026-12-15T03-26-18.123"},
      {"/d.x/app", "/d.x/app-2026-12-15T03-26-18.123"},
      {"/d/app.tar.gz", "/d/app.tar-2026-12-15T03-26-18.123.gz"},
  };
  for (const auto& c : cases) {
    std::string name = rotatedName(c.path, kT0);
    EXPECT_EQ(name, c.want);
    std::string file = fs::path(name).filename().string();
    // Starts as true so that the first call has to write false itself. The second call then has to
    // turn it back to true.
    bool compressed = true;
    EXPECT_EQ(rotatedTime(c.path, file, &compressed), kT0) << file;
    EXPECT_FALSE(compressed);
    EXPECT_EQ(rotatedTime(c.path, file + ".gz", &compressed), kT0) << file;
    EXPECT_TRUE(compressed);
  }
  // Each name differs from a rotated name of app.log in one respect: no time at all, a temporary
  // suffix, a letter among the digits, colons, another base name, another extension, or a fourth
  // millisecond digit.
  for (const char* other : {"app.log", "app-2026-12-15T03-26-18.123.log.gz.tmp", "app-2026-12-15T03-26-18.12x.log",
                            "app-2026-12-15T03:26:18.123.log", "apps-2026-12-15T03-26-18.123.log",
                            "app-2026-12-15T03-26-18.123.txt", "app-2026-12-15T03-26-18.1234.log"})
    EXPECT_FALSE(rotatedTime("/d/app.log", other)) << other;
}

TEST(RotatingFile, RotatesBeforeTheWriteThatWouldPassTheLimitAndGzips) {
  testsupport::TempDir dir;
  std::string path = dir.file("app.log");
  ManualClock clock;
  {
    // The options are the path, the size limit in bytes, how many rotated files to keep and their
    // greatest age in days. Zero switches off either retention rule.
    RotatingFile f({path, 100, 0, 0}, clock.fn());
    std::string fifty(49, 'a');
    fifty += '\n';
    f.write(fifty);
    f.write(fifty);  // exactly 100 bytes: still the same file
    // Moves the clock before the first rotation, so the rotated name shows 19.123: the time of the
    // rotation, not that of the first write.
    clock.advance(1s);
    f.write("third\n");                     // 106 > 100: rotate first
    f.write(std::string(200, 'x') + "\n");  // larger than the limit: a file of its own, whole
    f.write("last\n");                      // same millisecond as the previous rotation
    // The listing below is exact, so flush must return only once compression is done. Otherwise
    // plain or temporary files could still be in the folder.
    f.flush();
    // All three rotations happen at one clock reading. A name already taken moves on by a
    // millisecond, giving .123, .124 and .125, so no rotated file overwrites another.
    EXPECT_THAT(listDir(dir.path()),
                ::testing::ElementsAre("app-2026-12-15T03-26-19.123.log.gz", "app-2026-12-15T03-26-19.124.log.gz",
                                       "app-2026-12-15T03-26-19.125.log.gz", "app.log"));
    EXPECT_EQ(gunzip(dir.file("app-2026-12-15T03-26-19.123.log.gz")), fifty + fifty);
    EXPECT_EQ(gunzip(dir.file("app-2026-12-15T03-26-19.124.log.gz")), "third\n");
    EXPECT_EQ(gunzip(dir.file("app-2026-12-15T03-26-19.125.log.gz")), std::string(200, 'x') + "\n");
  }
  EXPECT_EQ(slurp(path), "last\n");
}

TEST(RotatingFile, AppendsToAnExistingFileAndRotatesItWhenFull) {
  testsupport::TempDir dir;
  std::string path = dir.file("app.log");
  dir.write("app.log", "old\n");
  ManualClock clock;
  {
    // The 4 bytes already in the file count towards the limit. If counting began at zero, the two
    // writes would add up to 9 and no rotation would happen.
    RotatingFile f({path, 10, 0, 0}, clock.fn());
    f.write("new\n");   // 8 bytes
    f.write("more\n");  // would be 13: the old+new file is rotated
    f.flush();
  }
  EXPECT_EQ(gunzip(dir.file("app-2026-12-15T03-26-18.123.log.gz")), "old\nnew\n");
  EXPECT_EQ(slurp(path), "more\n");
}

TEST(RotatingFile, KeepsOnlyTheNewestRotatedFilesByCount) {
  testsupport::TempDir dir;
  std::string path = dir.file("app.log");
  ManualClock clock;
  RotatingFile f({path, 4, 2, 0}, clock.fn());
  // A second record would bring a file to 6 bytes, over the limit of 4, so six records cause five
  // rotations. Of r0 to r4 only r3 and r4 may remain, with r5 in the live file.
  for (int i = 0; i < 6; ++i) {
    f.write(fmt::format("r{}\n", i));  // 3 bytes each, so each file holds one record
    clock.advance(1s);
  }
  f.flush();
  auto names = listDir(dir.path());
  ASSERT_EQ(names.size(), 3u) << ::testing::PrintToString(names);
  // "-" sorts before ".", so the rotated files come first, oldest to newest, and app.log is last.
  std::vector<std::string> rotated(names.begin(), names.end());
  EXPECT_EQ(gunzip(dir.file(rotated[0])), "r3\n");
  EXPECT_EQ(gunzip(dir.file(rotated[1])), "r4\n");
  EXPECT_EQ(rotated[2], "app.log");
  EXPECT_EQ(slurp(path), "r5\n");
}

TEST(RotatingFile, PrunesByAgeAndCompressesLeftoversAtStart) {
  testsupport::TempDir dir;
  std::string path = dir.file("app.log");
  ManualClock clock;
  // Ages are measured from the manual clock, so the result does not depend on the day the test
  // runs.
  auto now = system_clock::time_point(std::chrono::milliseconds(clock.ms->load()));
  auto name = [&](system_clock::time_point t) { return fs::path(rotatedName(path, t)).filename().string(); };
  // The limit is 2 days, or 48 hours: the files of 72 and 49 hours must go, and those of 47 hours
  // and 1 hour must stay. Each pair has one compressed and one plain file.
  std::string oldGz = name(now - 72h) + ".gz";
  std::string oldPlain = name(now - 49h);
  std::string recentPlain = name(now - 47h);
  std::string recentGz = name(now - 1h) + ".gz";
  for (const auto& n : {oldGz, oldPlain, recentPlain, recentGz}) dir.write(n, "content of " + n);
  // Files of other names are never touched.
  dir.write("app.log.bak", "keep");
  dir.write("other-2020-01-01T00-00-00.000.log", "keep");
  {
    // Nothing is written here, so pruning and compressing must start with construction. The list
    // below has no app.log, since a writer that has written nothing leaves no live file.
    RotatingFile f({path, 1 << 20, 0, 2}, clock.fn());
    f.flush();
  }
  EXPECT_THAT(listDir(dir.path()), ::testing::UnorderedElementsAre("app.log.bak", "other-2020-01-01T00-00-00.000.log",
                                                                   recentPlain + ".gz", recentGz));
  EXPECT_EQ(gunzip(dir.file(recentPlain + ".gz")), "content of " + recentPlain);
}

// Every record written by concurrent threads is one whole line, across
// rotations too: nothing is lost, split or interleaved.
TEST(RotatingFile, ConcurrentWritersThroughTheDefaultLogger) {
  testsupport::TempDir dir;
  Config cfg;
  cfg.Output = "file";
  cfg.OutputFile = dir.file("logs/ravik.log");  // the folder is created
  cfg.RotationSize = 1;
  InitLogger(cfg);
  constexpr int kThreads = 4, kEach = 3000;
  const std::string pad(300, 'p');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while threads run. The references to pad
    // and the rest stay valid because the threads are joined before this function returns.
    threads.emplace_back([&, t] {
      Logger log = Default().WithField({{"thread", int64_t{t}}});
      for (int i = 0; i < kEach; ++i) log.Infof("n={} {}", i, pad);
    });
  }
  // The join comes before Flush so that every record has been handed over by the time the flush
  // starts.
  for (auto& th : threads) th.join();
  Flush();

  std::string all;
  int gzFiles = 0;
  for (const auto& n : listDir(dir.file("logs"))) {
    if (n.ends_with(".gz")) {
      ++gzFiles;
      all += gunzip(dir.file("logs/" + n));
    }
  }
  // The live file holds the newest records and is added last, though the order is of no account:
  // the check below collects records in a set.
  all += slurp(cfg.OutputFile);
  EXPECT_GE(gzFiles, 3);  // about 4 MiB written with a 1 MiB limit

  std::set<std::pair<int64_t, int>> seen;
  std::istringstream in(all);
  std::string line;
  while (std::getline(in, line)) {
    // With exceptions turned off, a line that can't be parsed gives a discarded value. A split or
    // mixed line therefore fails the assertion with its text shown.
    auto j = nlohmann::json::parse(line, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << line.substr(0, 200);
    // The message looks like "n=17 ppp", so skipping 2 characters reaches the digits and stoi
    // stops at the space.
    int n = std::stoi(j["msg"].get<std::string>().substr(2));
    seen.insert({j["thread"].get<int64_t>(), n});
  }
  // Thread and number together identify a record, so a single lost one leaves the set below 12000.
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kEach));
}

}  // namespace
}  // namespace logger
