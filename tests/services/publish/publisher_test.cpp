// What follows a device's read: its lines of the run, its point and the
// point's outcome line, in that order, on the thread the host's writes
// allow; the job free for the next device only once the last of them is
// written; the unit's figures told of the lines. The App here is a real
// implementation of the contract that keeps what it is given and where.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "null_app.h"
#include "services/publish/publisher.h"
#include "services/session/unit_stats.h"

namespace publisher_cases {

using namespace std::chrono_literals;

// How the App's point write ends: at once, or later from a thread of the
// test (a broker that reports from its own thread), or refused.
enum class Outcome { AtOnce, Later, Refused };

class KeepingApp : public testsupport::NullApp {
 public:
  KeepingApp(bool waits, Outcome outcome) : waits_(waits), outcome_(outcome) {}

  struct Seen {
    std::thread::id thread;
    std::string what;
  };

  void LogError(const std::string& table, const std::string& id, const driver::Value& v) override {
    keep("error " + table + "/" + id + " " + v.get<std::string>());
  }
  void LogInfoJson(const std::string& table, const std::string& id, std::string_view json) override {
    keep("info " + table + "/" + id + " " + driver::Value::parse(json).get<std::string>());
  }
  void WritePlannedPointAsync(const common::Context&, const driver::PointPlan& plan,
                              std::span<const driver::PointValue> values, int64_t unixMs,
                              driver::PointScratch& scratch, driver::WriteDone done) override {
    std::string text;
    plan.appendPointText(text, values, unixMs);
    keep("point " + text);
    scratch.json = "{\"id\":\"d\",\"time\":1}";
    if (outcome_ == Outcome::AtOnce) return done({});
    if (outcome_ == Outcome::Refused) return done(common::fail("refused"));
    std::lock_guard lk(mu_);
    later_.push_back(std::move(done));
  }
  bool WritesWithoutWaiting() const override { return !waits_; }

  // Reports the outcome of the points held back, from this thread.
  void finishLater() {
    std::vector<driver::WriteDone> held;
    {
      std::lock_guard lk(mu_);
      held.swap(later_);
    }
    for (auto& d : held) d({});
  }
  std::vector<Seen> seen() {
    std::lock_guard lk(mu_);
    return seen_;
  }
  std::vector<std::string> texts() {
    std::vector<std::string> out;
    for (const Seen& s : seen()) out.push_back(s.what);
    return out;
  }

 private:
  void keep(std::string what) {
    std::lock_guard lk(mu_);
    seen_.push_back({std::this_thread::get_id(), std::move(what)});
  }
  const bool waits_;
  const Outcome outcome_;
  std::mutex mu_;
  std::vector<Seen> seen_;
  std::vector<driver::WriteDone> later_;
};

bool eventually(const std::function<bool()>& ok) {
  for (auto until = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < until;) {
    if (ok()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return ok();
}

struct Rig {
  std::atomic<driver::App*> app{nullptr};
  services::Publisher publisher{app, lanes};
  services::Reporter lanes{2};  // finishes its work before the publisher goes
  std::shared_ptr<const driver::PointPlan> plan;
  std::shared_ptr<services::UnitStats> unit = std::make_shared<services::UnitStats>("r", std::chrono::system_clock::now());
  common::Context ctx = common::Context::background();
  const std::string phone = "13800000001", table = "T", id = "d";

  Rig() {
    std::vector<entity::Tag> tags(2);
    tags[0].ID = "a";
    tags[1].ID = "b";
    plan = std::make_shared<driver::PointPlan>("", "d", "", tags);
  }
  services::DeviceOfUnit device() { return {ctx, phone, unit, table, id}; }
  // A job as a run leaves it: tag a read, tag b's block failed.
  std::shared_ptr<services::DevicePoint> job() {
    auto j = std::make_shared<services::DevicePoint>();
    j->begin(plan.get());
    j->values[0] = driver::PointValue::ofInt(7);
    ++j->readingCount;
    j->addLine(table, "block failed");
    j->valuesReady();
    return j;
  }
};

struct Case {
  const char* name;
  bool waits;
  Outcome outcome;
};

class ValuesReady : public ::testing::TestWithParam<Case> {};

TEST_P(ValuesReady, LinesThenPointThenOutcomeOnTheChosenThreadAndTheJobFreedLast) {
  const Case c = GetParam();
  KeepingApp app(c.waits, c.outcome);
  Rig rig;
  rig.app.store(&app);
  services::UnitStats::keepConsoleDetail(true);
  auto job = rig.job();
  rig.publisher.valuesReady(rig.device(), rig.plan, job);

  const size_t expected = c.outcome == Outcome::Refused ? 4 : 3;
  if (c.outcome == Outcome::Later) {
    ASSERT_TRUE(eventually([&] { return app.seen().size() == 2; }));
    EXPECT_TRUE(job->handedOn.load()) << "free before its outcome was written";
    std::thread broker([&] { app.finishLater(); });
    broker.join();
  }
  ASSERT_TRUE(eventually([&] { return app.seen().size() == expected && !job->handedOn.load(); }));
  services::UnitStats::keepConsoleDetail(false);
  const auto seen = app.seen();
  const auto texts = app.texts();
  EXPECT_EQ(texts[0], "error T/d block failed");
  // The value read, not the one whose block failed, at the run's time.
  EXPECT_NE(texts[1].find("Fields:[{Tag:{ID:a "), std::string::npos) << texts[1];
  EXPECT_NE(texts[1].find("Value:7}]"), std::string::npos) << texts[1];
  EXPECT_NE(texts[1].find("UnixTime:" + std::to_string(job->unixMs) + " "), std::string::npos) << texts[1];
  if (c.outcome == Outcome::Refused) {
    EXPECT_EQ(texts[2].rfind("error /d 数据:", 0), 0u) << texts[2];
    EXPECT_EQ(texts[3], "error /d 读取结果发送消息队列失败:refused");
  } else {
    EXPECT_EQ(texts[2].rfind("info /d ", 0), 0u) << texts[2];
  }
  // Never on a lane where the App does not wait; always where it does.
  for (size_t i = 0; i < 2; ++i)
    EXPECT_EQ(seen[i].thread == std::this_thread::get_id(), !c.waits) << texts[i];
  if (c.waits) {
    EXPECT_EQ(seen[2].thread, seen[0].thread) << "the outcome comes back to the unit's lane";
  }
  // The unit's console detail: every line written through it, and the point.
  EXPECT_EQ(rig.unit->logLines().size(), expected - 1);
  EXPECT_EQ(rig.unit->lastPoints().count("d"), 1u);
}

INSTANTIATE_TEST_SUITE_P(Publisher, ValuesReady,
                         ::testing::Values(Case{"HereAtOnce", false, Outcome::AtOnce},
                                           Case{"HereReportedLater", false, Outcome::Later},
                                           Case{"HereRefused", false, Outcome::Refused},
                                           Case{"LaneAtOnce", true, Outcome::AtOnce},
                                           Case{"LaneReportedLater", true, Outcome::Later},
                                           Case{"LaneRefused", true, Outcome::Refused}),
                         [](const auto& info) { return std::string(info.param.name); });

// A device that gave no reading, or could not be read: its lines and the
// failure, no point, under the device's table.
TEST(Publisher, ADeviceWithoutReadingsOrUnreadReportsItsLinesAndTheFailure) {
  KeepingApp app(true, Outcome::AtOnce);
  Rig rig;
  rig.app.store(&app);
  auto empty = std::make_shared<services::DevicePoint>();
  empty->begin(rig.plan.get());
  empty->addLine("T", "block failed");
  empty->valuesReady();
  rig.publisher.valuesReady(rig.device(), rig.plan, empty);
  services::DevicePoint unread;
  unread.begin(nullptr);
  rig.publisher.readFailed(rig.device(), unread, common::Error("no plan"));
  ASSERT_TRUE(eventually([&] { return app.seen().size() == 3; }));
  EXPECT_EQ(app.texts(), std::vector<std::string>({
                             "error T/d block failed",
                             "error T/d 读取结果发送消息队列失败:sendTopicValue失败,device.DeviceConfig.Tags长度为零",
                             "error T/d 设备tag读取失败:no plan",
                         }));
  EXPECT_FALSE(empty->handedOn.load());
}

// Before the first configuration there is no App: nothing is written and
// nothing is left waiting.
TEST(Publisher, WithoutAnAppNothingIsWritten) {
  Rig rig;
  auto job = rig.job();
  rig.publisher.valuesReady(rig.device(), rig.plan, job);
  rig.publisher.line(rig.phone, nullptr, "T", "d", "text");
  rig.lanes.drain();
  EXPECT_FALSE(job->handedOn.load());
}

}  // namespace publisher_cases
