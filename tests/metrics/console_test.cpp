// The console's own pieces: the frame ring's budget, the unit table's
// filtering, sorting and paging, the token check, and the listener's
// routes over real HTTP on loopback.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <algorithm>
#include <future>
#include <set>
#include <thread>

#include "certificates.h"
#include "metrics/access.h"
#include "metrics/listener.h"
#include "metrics/unit_table.h"
#include "modbus/frame_ring.h"
#include "process.h"

namespace {

using json = nlohmann::json;
using modbus::FrameKind;
using modbus::FrameRing;

// Exercises the console from its parts up to the running listener. The ring, table and access
// tests call their classes directly; the listener tests start a server on a port the system picks,
// backed by a source with one made-up unit, and talk to it through real clients. The ring's budget
// is static and so shared by the tests in this process, which is why each ring test changes it
// through a scope that puts the old value back. The streaming test judges by elapsed time, so its
// limits belong to the listener's waiting time.
struct BudgetScope {
  // The old budget is read in the initializer, before the body replaces it.
  explicit BudgetScope(size_t bytes) : old(FrameRing::budget()) { FrameRing::setBudget(bytes); }
  // Runs on an early return too, so a failed ASSERT does not leave a tiny budget to the tests that
  // follow.
  ~BudgetScope() { FrameRing::setBudget(old); }
  size_t old;
};

// The parentheses matter: braces would take the arguments as the contents, as in Bytes{9, 9}
// below.
modbus::Bytes frame(size_t n, uint8_t fill) { return modbus::Bytes(n, fill); }

TEST(FrameRing, KeepsTheNewestFramesWithinItsBudget) {
  BudgetScope budget(256);
  // Sequence numbers start at 1, so each frame is filled with its own number and the bytes show
  // which frame was kept. At 40 bytes a record, no more than six fit into 256.
  FrameRing ring;
  // 8-byte frames: a header and the frame each; 256 bytes hold a few.
  for (uint8_t i = 1; i <= 40; ++i) ring.record(FrameKind::Request, frame(8, i));
  const auto kept = ring.since(0);
  ASSERT_FALSE(kept.empty());
  EXPECT_LT(kept.size(), 40u);
  EXPECT_EQ(kept.back().seq, 40u);
  EXPECT_EQ(kept.back().bytes, frame(8, 40));
  for (size_t i = 1; i < kept.size(); ++i) EXPECT_EQ(kept[i].seq, kept[i - 1].seq + 1);  // no hole in what is kept
  // A reader that last saw frame 2 is told how many it missed.
  uint64_t missed = 0;
  const auto after = ring.since(2, &missed);
  // The reader's next frame would be 3. If the oldest one kept were 35, frames 3 to 34 would be
  // gone, and 35 - 3 gives those 32.
  EXPECT_EQ(missed, kept.front().seq - 3);
  // The argument is the last number already seen and is itself left out, so asking after the
  // newest frame gives nothing.
  EXPECT_EQ(ring.since(40).size(), 0u);
  EXPECT_EQ(ring.lastSeq(), 40u);
}

TEST(FrameRing, KindsTimesAndRoundTripsComeBackAsRecorded) {
  BudgetScope budget(1024);
  FrameRing ring;
  ring.record(FrameKind::Request, modbus::Bytes{1, 3, 0, 0, 0, 2, 0xC4, 0x0B});
  // The last argument is the round trip in nanoseconds, here 1.5 ms; a record made without one
  // reads back as -1, which cannot be mistaken for a very fast answer.
  ring.record(FrameKind::Answer, modbus::Bytes{1, 3, 4, 0, 1, 0, 2, 0x2A, 0x32}, 1500000);
  // A failure has no frame, so its text is stored as the record's bytes and turned back into a
  // string below.
  ring.record(FrameKind::Failure, std::string_view("read tcp a->b: i/o timeout"), 2000000000);
  ring.record(FrameKind::Stale, modbus::Bytes{9, 9});
  const auto got = ring.since(0);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].kind, FrameKind::Request);
  EXPECT_EQ(got[0].roundTripNs, -1);
  EXPECT_EQ(got[1].kind, FrameKind::Answer);
  EXPECT_EQ(got[1].roundTripNs, 1500000);
  EXPECT_EQ(got[2].kind, FrameKind::Failure);
  EXPECT_EQ(std::string(got[2].bytes.begin(), got[2].bytes.end()), "read tcp a->b: i/o timeout");
  EXPECT_EQ(got[3].bytes, (modbus::Bytes{9, 9}));
  // Not strictly greater, since records made in quick succession may carry the same clock reading.
  EXPECT_GE(got[3].unixNs, got[0].unixNs);
  EXPECT_GT(got[0].unixNs, 0);
}

TEST(FrameRing, BudgetLimits) {
  struct Case {
    size_t budget;
    size_t frameSize;
    bool kept;
    bool truncated;
  };
  // Around the limit: the frame and its header exactly fill the budget, one
  // byte more is cut, a budget smaller than a header keeps nothing.
  const Case cases[] = {{0, 8, false, false}, {16, 8, false, false}, {40, 8, true, false},
                        {40, 9, true, true},  {1024, 300, true, false}, {64, 300, true, true}};
  for (const Case& c : cases) {
    BudgetScope budget(c.budget);
    FrameRing ring;
    ring.record(FrameKind::Answer, frame(c.frameSize, 7));
    const auto got = ring.since(0);
    // Must stop the test on a mismatch, because got[0] is read next.
    ASSERT_EQ(got.size(), c.kept ? 1u : 0u) << c.budget << "/" << c.frameSize;
    // Only kept cases may go on to the size check: with a budget of 0 or 16, subtracting 32 from
    // the unsigned budget would wrap to a huge number. For a kept one, a budget of 64 leaves 32 of
    // 300 bytes, and the record is marked as truncated.
    if (c.kept) {
      EXPECT_EQ(got[0].truncated, c.truncated) << c.budget << "/" << c.frameSize;
      // A record is a 32-byte header and the frame.
      EXPECT_EQ(got[0].bytes.size(), std::min(c.frameSize, c.budget - 32)) << c.budget << "/" << c.frameSize;
    }
    // The number is used up even when the budget keeps nothing, so a reader can still tell that a
    // frame went by.
    EXPECT_EQ(ring.lastSeq(), 1u);
  }
}

TEST(FrameRing, AWatchRaisesTheBudgetAndItsEndLowersIt) {
  BudgetScope budget(128);
  FrameRing ring;
  ring.watch();
  // These need about 4000 bytes at 40 each, while the budget of 128 holds three, so all of them
  // can be there only because of the watch.
  for (uint8_t i = 1; i <= 100; ++i) ring.record(FrameKind::Request, frame(8, i));
  EXPECT_EQ(ring.since(0).size(), 100u);  // a page reading every half second misses nothing
  ring.unwatch();
  // One more record follows the end of the watch before anything is checked, so the test does not
  // depend on whether unwatch or the next record does the trimming.
  ring.record(FrameKind::Request, frame(8, 101));
  const auto kept = ring.since(0);
  EXPECT_LT(kept.size(), 10u);  // back to the unit's own budget, newest kept
  EXPECT_EQ(kept.back().seq, 101u);
  EXPECT_EQ(kept[kept.size() - 2].seq, 100u);
}

// Sets just the columns these tests filter and sort by and leaves the others at their defaults. A
// p99 of -1 stands for no measurement.
metrics::UnitRow row(std::string phone, std::string state, uint64_t failed, int64_t p99) {
  metrics::UnitRow r;
  r.phone = std::move(phone);
  r.state = std::move(state);
  r.exchangesFailed = failed;
  r.p99Us = p99;
  return r;
}

// Keeps the order of the rows, so comparing the result checks the sorting as well as the
// selection.
std::vector<std::string> phones(const json& doc) {
  std::vector<std::string> out;
  for (const auto& r : doc["rows"]) out.push_back(r["phone"]);
  return out;
}

TEST(UnitTable, FiltersSortsAndPages) {
  const std::vector<metrics::UnitRow> rows = {row("1390003", "online", 0, 900), row("1390001", "failing", 7, 300),
                                              row("1380002", "silent", 2, -1), row("1390002", "online", 1, 100)};
  struct Case {
    metrics::TableQuery query;
    std::vector<std::string> want;
    size_t matched;
  };
  auto q = [](std::string phone, std::string state, std::string sort, bool desc, size_t offset, size_t limit) {
    metrics::TableQuery t;
    t.phone = std::move(phone);
    t.state = std::move(state);
    t.sort = std::move(sort);
    t.descending = desc;
    t.offset = offset;
    t.limit = limit;
    return t;
  };
  // The phone filter matches anywhere in the number, as "000" inside 1380002 shows, and a row must
  // pass both filters. Matched counts rows after filtering but before paging, so a limit of 2
  // still reports 4, and so does an offset past the end. Without a measurement p99 is -1 and
  // therefore sorts first in ascending order.
  const Case cases[] = {
      {q("", "", "phone", false, 0, 100), {"1380002", "1390001", "1390002", "1390003"}, 4},
      {q("139", "", "phone", true, 0, 100), {"1390003", "1390002", "1390001"}, 3},
      {q("", "online", "phone", false, 0, 100), {"1390002", "1390003"}, 2},
      {q("", "", "failed", true, 0, 2), {"1390001", "1380002"}, 4},
      {q("", "", "p99", false, 0, 100), {"1380002", "1390002", "1390001", "1390003"}, 4},  // none first
      {q("", "", "phone", false, 3, 100), {"1390003"}, 4},                                  // the last page
      {q("", "", "phone", false, 4, 100), {}, 4},                                           // past the end
      {q("", "", "no such column", false, 0, 1), {"1380002"}, 4},                           // by phone
      {q("000", "silent", "phone", false, 0, 100), {"1380002"}, 1},
  };
  for (const Case& c : cases) {
    const json doc = json::parse(metrics::unitTableJson(rows, c.query));
    EXPECT_EQ(phones(doc), c.want) << c.query.phone << "/" << c.query.state << "/" << c.query.sort;
    EXPECT_EQ(doc["matched"], c.matched);
    // The total and the counts by state cover the whole fleet, whatever the query filters, so they
    // are the same for each case.
    EXPECT_EQ(doc["total"], 4);
    EXPECT_EQ(doc["states"]["online"], 2);
    EXPECT_EQ(doc["states"]["silent"], 1);
  }
}

TEST(UnitTable, APageNeverHoldsMoreThanTheLimitAndBytesOfAnyKindSurvive) {
  std::vector<metrics::UnitRow> rows;
  for (int i = 0; i < 2500; ++i) rows.push_back(row(std::to_string(100000 + i), "online", 0, 1));
  rows.push_back(row("<b>\"x\xff", "online", 0, 1));  // markup, a quote and a byte that is not UTF-8
  metrics::TableQuery all;
  all.limit = 1000000;
  // Parsing is a check in itself: nlohmann's parser throws on invalid UTF-8, so the lone 0xFF byte
  // must not reach the document as it is.
  const json doc = json::parse(metrics::unitTableJson(rows, all));
  EXPECT_EQ(doc["rows"].size(), metrics::TableQuery::kMaxLimit);
  metrics::TableQuery odd;
  odd.phone = "<b>";
  const json one = json::parse(metrics::unitTableJson(rows, odd));
  ASSERT_EQ(one["rows"].size(), 1u);
  // The byte that is not UTF-8 comes back as the replacement character U+FFFD, three bytes in
  // UTF-8.
  EXPECT_EQ(one["rows"][0]["phone"], "<b>\"x\xEF\xBF\xBD");
  // The page's path keeps every byte: the shown text cannot lead to the unit.
  EXPECT_EQ(one["rows"][0]["key"], "%3Cb%3E%22x%FF");
}

TEST(Access, TokenComparisonAndCarriers) {
  EXPECT_TRUE(metrics::constantTimeEqual("secret", "secret"));
  // A shorter and a longer text, a difference in the first and in the last character, and one of
  // equal length with nothing in common.
  for (const char* other : {"", "secre", "secret!", "Secret", "secreT", "xxxxxx"})
    EXPECT_FALSE(metrics::constantTimeEqual("secret", other)) << other;

  // The token contains a space and a semicolon. In the Authorization header the rest of the value
  // after "Bearer " must match whole; in a Cookie header the semicolon would end the value.
  metrics::Access access("s3cret; x");
  const std::string cookie = access.openSession();
  // Cuts off the attributes, leaving the name=value pair that a browser sends back.
  const std::string session = cookie.substr(0, cookie.find(';'));  // ravik_console=<id>
  struct Case {
    const char* header;
    std::string value;
    bool allowed;
  };
  // The session must be found behind other cookies, and its id must match in full: one character
  // more or less is refused.
  const Case cases[] = {
      {"Authorization", "Bearer s3cret; x", true},
      {"Authorization", "Bearer s3cret", false},
      {"Authorization", "Basic s3cret; x", false},
      {"Cookie", "a=b; " + session, true},
      {"Cookie", session + "0", false},
      {"Cookie", session.substr(0, session.size() - 1), false},
      // The token itself, in the clear or as hex, is no session.
      {"Cookie", "ravik_console=s3cret; x", false},
      {"Cookie", "ravik_console=" + metrics::hexText("s3cret; x"), false},
      {"X-Other", "s3cret; x", false},
  };
  for (const Case& c : cases) {
    httplib::Request req;
    req.set_header(c.header, c.value);
    EXPECT_EQ(access.allows(req), c.allowed) << c.header << ": " << c.value;
  }
  // An empty token switches the check off, so a request without any header is allowed.
  EXPECT_TRUE(metrics::Access("").allows(httplib::Request{}));
}

TEST(Access, EachLoginOpensARandomSessionAndTheOldestGoFirst) {
  metrics::Access access("tok");
  // Takes what stands between "name=" and the first semicolon, which is the bare id.
  auto idOf = [](const std::string& cookie) {
    const std::string name = std::string(metrics::kAccessCookie) + "=";
    return cookie.substr(name.size(), cookie.find(';') - name.size());
  };
  auto allowed = [&](const std::string& id) {
    httplib::Request req;
    req.set_header("Cookie", std::string(metrics::kAccessCookie) + "=" + id);
    return access.allows(req);
  };
  const std::string first = access.openSession();
  EXPECT_EQ(first.find("Secure"), std::string::npos);  // a plain listener's cookie
  std::set<std::string> ids;
  // With the session opened above this makes one more than may be kept, so exactly one has to go.
  // The set would also come out short if two logins were given the same id.
  for (size_t i = 0; i < metrics::Access::kMaxSessions; ++i) ids.insert(idOf(access.openSession()));
  EXPECT_EQ(ids.size(), metrics::Access::kMaxSessions);
  for (const std::string& id : ids) EXPECT_EQ(id.size(), 64u) << id;
  // The first session was the oldest when the bound was passed.
  EXPECT_FALSE(allowed(idOf(first)));
  // The set is ordered by text, so this is an arbitrary one of the newer sessions and not the
  // first of them to be opened.
  EXPECT_TRUE(allowed(*ids.begin()));
  // The second constructor argument adds the Secure attribute, which browsers honour by sending
  // the cookie over HTTPS only.
  EXPECT_NE(metrics::Access("tok", true).openSession().find("; Secure"), std::string::npos);
}

// Units as a driver would give them; the listener and the pages are what
// is tested here, the driver's side in the end-to-end tests.
class FixedUnits : public metrics::ConsoleSource {
 public:
  // The phone is markup containing a slash, so a page that copied it in unescaped, or a route that
  // split on it, would show up in the tests.
  std::vector<metrics::UnitRow> unitRows() const override { return {row("<i>1</i>", "online", 0, 5)}; }
  std::optional<std::string> unitDetail(const std::string& phone) const override {
    if (phone != "<i>1</i>") return std::nullopt;
    return R"({"phone":"<i>1</i>"})";
  }
  // Never has a frame to give, so a waiting request can end only by its time limit. The count goes
  // up before the phone is looked at, so it covers each call that reaches the source, including
  // those for unknown units.
  std::optional<std::string> unitFrames(const std::string& phone, uint64_t, bool) override {
    ++frameReads;
    if (phone != "<i>1</i>") return std::nullopt;
    return R"({"frames":[]})";
  }
  uint64_t publishingBacklog() const override { return 3; }
  // Atomic because the listener's threads raise it while the test thread reads it.
  std::atomic<int> frameReads{0};
};

struct Served {
  explicit Served(std::string token) {
    source = std::make_shared<FixedUnits>();
    metrics::ListenerOptions o;
    o.units = [](const std::optional<std::string>&) { return std::string("{\"units\":[]}"); };
    o.console = source;
    o.token = std::move(token);
    // Short enough for the test of the fleet's history to see two samples soon.
    o.historyPeriod = std::chrono::milliseconds(50);
    // Port 0 lets the system choose a free one, which clients then ask the listener for. A
    // returned value is the reason for a failure.
    auto failed = listener.start("127.0.0.1", 0, o);
    // GoogleTest's fatal assertions return from the function and cannot be used in a constructor,
    // so a failed start is only recorded here.
    EXPECT_FALSE(failed) << *failed;
  }
  httplib::Client client() const {
    httplib::Client c("127.0.0.1", listener.port());
    // Has to be longer than a frames request may be held, which the streaming test expects to be
    // at least nine seconds.
    c.set_read_timeout(std::chrono::seconds(20));
    return c;
  }
  std::shared_ptr<FixedUnits> source;
  metrics::Listener listener;
};

TEST(ConsoleListener, OpenServesPagesAndJsonAndSaysItIsOpen) {
  Served s("");
  auto c = s.client();
  auto page = c.Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("<script>"), std::string::npos);
  EXPECT_EQ(page->body.find("src=\"http"), std::string::npos);  // nothing fetched from elsewhere
  // The slash inside the phone is sent as %2F so that it does not read as a path separator.
  auto unitPage = c.Get("/units/%3Ci%3E1%3C%2Fi%3E");
  ASSERT_TRUE(unitPage);
  EXPECT_EQ(unitPage->status, 200);
  EXPECT_EQ(unitPage->body.find("<i>1</i>"), std::string::npos);  // the page never carries the phone
  auto units = c.Get("/console/units?phone=%3Ci%3E");
  ASSERT_TRUE(units);
  EXPECT_EQ(json::parse(units->body)["rows"][0]["phone"], "<i>1</i>");
  auto detail = c.Get("/console/unit?phone=%3Ci%3E1%3C%2Fi%3E");
  ASSERT_TRUE(detail);
  EXPECT_EQ(detail->status, 200);
  auto missing = c.Get("/console/frames?phone=nobody&after=0");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  // The history fills on its own.
  json fleet;
  // Polls for about four seconds at most and leaves as soon as two samples are there, so a slow
  // machine does not fail the test and a fast one does not wait.
  for (int i = 0; i < 200; ++i) {
    auto f = c.Get("/console/fleet");
    ASSERT_TRUE(f);
    fleet = json::parse(f->body);
    if (fleet["samples"].size() >= 2) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(fleet["open"], true);
  ASSERT_GE(fleet["samples"].size(), 2u);
  EXPECT_EQ(fleet["samples"].back()["backlog"], 3);
  auto scrape = c.Get("/metrics");
  ASSERT_TRUE(scrape);
  EXPECT_EQ(scrape->status, 200);
}

TEST(ConsoleListener, WithATokenEveryPageAsksForIt) {
  Served s("tok en");
  auto c = s.client();
  for (const char* path : {"/", "/metrics", "/units", "/units/1", "/console/fleet", "/console/units",
                           "/console/unit?phone=1", "/console/frames?phone=1"}) {
    auto r = c.Get(path);
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->status, 401) << path;
    // A refusal must not carry the metrics in its body either.
    EXPECT_EQ(r->body.find("ravik_exchanges_total"), std::string::npos) << path;
  }
  // The frames request above was turned away before the source was asked, so a caller without the
  // token causes no work there.
  EXPECT_EQ(s.source->frameReads.load(), 0);
  // The login page has to answer without a token, or nobody could start a session.
  auto login = c.Get("/login");
  ASSERT_TRUE(login);
  EXPECT_EQ(login->status, 200);

  auto bearer = c.Get("/metrics", {{"Authorization", "Bearer tok en"}});
  ASSERT_TRUE(bearer);
  EXPECT_EQ(bearer->status, 200);
  EXPECT_NE(bearer->body.find("ravik_exchanges_total"), std::string::npos);

  auto wrong = c.Post("/login", "token=tok", "application/x-www-form-urlencoded");
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->status, 401);
  EXPECT_FALSE(wrong->has_header("Set-Cookie"));
  // In a form body the plus sign stands for a space, so this sends "tok en".
  auto right = c.Post("/login", "token=tok+en", "application/x-www-form-urlencoded");
  ASSERT_TRUE(right);
  EXPECT_EQ(right->status, 303);
  const std::string cookie = right->get_header_value("Set-Cookie");
  EXPECT_NE(cookie.find("HttpOnly"), std::string::npos);
  EXPECT_EQ(cookie.find("tok en"), std::string::npos);  // not in the clear
  EXPECT_EQ(cookie.find(metrics::hexText("tok en")), std::string::npos);  // nor as hex
  // Only the name=value pair goes back, without the attributes that are meant for the browser.
  auto withCookie = c.Get("/console/fleet", {{"Cookie", cookie.substr(0, cookie.find(';'))}});
  ASSERT_TRUE(withCookie);
  EXPECT_EQ(withCookie->status, 200);
  EXPECT_EQ(json::parse(withCookie->body)["open"], false);
}

// Pages that poll without pause and idle connections a browser opens ahead
// of need must leave a thread for the scraper.
TEST(ConsoleListener, OpenPagesDoNotKeepAScrapeWaiting) {
  Served s("");
  // Declared before the threads that capture it by reference; their loops end on nothing else.
  std::atomic<bool> stop{false};
  std::vector<std::thread> pages;
  for (int i = 0; i < 2; ++i)
    pages.emplace_back([&] {
      auto c = s.client();  // keep-alive asked for, as a browser does
      c.set_keep_alive(true);
      while (!stop) (void)c.Get("/console/frames?phone=%3Ci%3E1%3C%2Fi%3E&watch=1&after=0");
    });
  // One idle connection per page, as a browser keeps.
  std::vector<std::unique_ptr<httplib::Client>> idle;
  // Each client makes one request so that its connection is really opened, then stays in scope
  // without sending more. The wait after this loop makes sure the polling pages are busy before
  // the first scrape.
  for (int i = 0; i < 2; ++i) {
    idle.push_back(std::make_unique<httplib::Client>("127.0.0.1", s.listener.port()));
    idle.back()->set_keep_alive(true);
    (void)idle.back()->Get("/login");
  }
  while (s.source->frameReads.load() < 50) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto c = s.client();
  for (int i = 0; i < 20; ++i) {
    auto r = c.Get("/metrics");
    ASSERT_TRUE(r) << "scrape " << i << ": " << httplib::to_string(r.error());
    EXPECT_EQ(r->status, 200);
  }
  // Must come before the joins, which would otherwise wait for loops that never end.
  stop = true;
  for (auto& t : pages) t.join();
}

// Pages streaming a unit's frames hold their request until frames come;
// beyond the few that may wait, a request is answered at once, and a scrape
// always finds a thread.
TEST(ConsoleListener, StreamingPagesWaitForFramesAndLeaveThreadsForTheScrape) {
  Served s("");
  // One more than may wait, so exactly one request has to be answered at once.
  constexpr size_t pages = metrics::Listener::kWaitingFrames + 1;
  std::vector<std::future<std::chrono::milliseconds>> answers;
  for (size_t i = 0; i < pages; ++i) {
    // With launch::async each request runs in its own thread straight away; a deferred one would
    // start only at get(), after the scrapes were over.
    answers.push_back(std::async(std::launch::async, [&] {
      const auto asked = std::chrono::steady_clock::now();
      auto r = s.client().Get("/console/frames?phone=%3Ci%3E1%3C%2Fi%3E&watch=1&wait=1&after=0");
      EXPECT_TRUE(r && r->status == 200);
      return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
    }));
    // Gives each request time to arrive and take its place before the next one and, after the
    // last, before the scrapes begin.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  auto c = s.client();
  for (int i = 0; i < 10; ++i) {
    auto r = c.Get("/metrics");
    ASSERT_TRUE(r) << "scrape " << i << ": " << httplib::to_string(r.error());
    EXPECT_EQ(r->status, 200);
  }
  std::vector<std::chrono::milliseconds> took;
  for (auto& a : answers) took.push_back(a.get());
  // Which page was turned away does not matter, so the times are sorted: the shortest must be the
  // one answered at once, and the others must have been held.
  std::sort(took.begin(), took.end());
  EXPECT_LT(took.front(), std::chrono::milliseconds(1000)) << "one page found no room to wait";
  for (size_t i = 1; i < took.size(); ++i)
    EXPECT_GE(took[i], std::chrono::milliseconds(9000)) << "waited for frames that never came";
}

// HTTPS: the same pages behind the same token, with a certificate the
// client checks; the session cookie is then marked Secure. A key that
// cannot be used stops the listener with its reason.
TEST(ConsoleListener, ServesHttpsOnlyWithTheGivenCertificate) {
  testsupport::TempDir dir;
  testsupport::CertificateAuthority ca(dir.path());
  const auto server = ca.loopbackServer();
  auto source = std::make_shared<FixedUnits>();
  metrics::ListenerOptions o;
  o.console = source;
  o.token = "tok";
  // The options take the PEM text itself, not the paths of the files.
  o.certPem = testsupport::readFile(server.certFile);
  o.keyPem = testsupport::readFile(server.keyFile);
  metrics::Listener listener;
  auto failed = listener.start("127.0.0.1", 0, o);
  ASSERT_FALSE(failed) << *failed;

  httplib::SSLClient c("127.0.0.1", listener.port());
  // Makes the test's own authority the one this client trusts, so the request succeeds only if the
  // listener presents the certificate issued above.
  c.set_ca_cert_path(ca.caFile().c_str());
  c.enable_server_certificate_verification(true);
  auto scrape = c.Get("/metrics", {{"Authorization", "Bearer tok"}});
  ASSERT_TRUE(scrape) << httplib::to_string(scrape.error());
  EXPECT_EQ(scrape->status, 200);
  EXPECT_NE(scrape->body.find("ravik_exchanges_total"), std::string::npos);
  // The certificate does not stand in for the token: over HTTPS a request without it still gets
  // 401.
  auto refused = c.Get("/metrics");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);
  auto login = c.Post("/login", "token=tok", "application/x-www-form-urlencoded");
  ASSERT_TRUE(login);
  EXPECT_EQ(login->status, 303);
  const std::string cookie = login->get_header_value("Set-Cookie");
  EXPECT_NE(cookie.find("; Secure"), std::string::npos) << cookie;
  auto page = c.Get("/console/fleet", {{"Cookie", cookie.substr(0, cookie.find(';'))}});
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);

  // Plain HTTP on the same port gets no page.
  httplib::Client plain("127.0.0.1", listener.port());
  plain.set_read_timeout(std::chrono::seconds(5));
  auto clear = plain.Get("/metrics", {{"Authorization", "Bearer tok"}});
  // Either outcome passes, no response at all or one without metrics, because how a TLS port
  // answers plain HTTP is not what matters here.
  EXPECT_TRUE(!clear || clear->body.find("ravik_exchanges_total") == std::string::npos);

  // A client that trusts only the system's store refuses the certificate.
  httplib::SSLClient stranger("127.0.0.1", listener.port());
  // Verification is on but no authority is given, so the handshake fails and the valid token in
  // the header is never sent.
  stranger.enable_server_certificate_verification(true);
  EXPECT_FALSE(stranger.Get("/metrics", {{"Authorization", "Bearer tok"}}));
}

TEST(ConsoleListener, RefusesAKeyItCannotUse) {
  testsupport::TempDir dir;
  testsupport::CertificateAuthority ca(dir.path());
  const auto server = ca.loopbackServer();
  // The certificate and the key belong together here, so the pass phrase is the one thing wrong
  // with the pair.
  const auto encrypted = ca.issue("locked", {"DNS:localhost"}, "pass phrase");
  const auto other = ca.client("other");
  struct Case {
    const char* what;
    std::string cert, key, reason;
  };
  // Each case pairs a certificate and key that fail for one reason, and the last column is a
  // fragment of the message start must return, so a refusal for some other cause does not pass.
  const Case cases[] = {
      {"an encrypted key", testsupport::readFile(encrypted.certFile), testsupport::readFile(encrypted.keyFile),
       "encrypted"},
      {"another certificate's key", testsupport::readFile(server.certFile), testsupport::readFile(other.keyFile),
       "does not belong"},
      {"no certificate", "not a certificate", testsupport::readFile(server.keyFile), "no certificate"},
  };
  for (const Case& c : cases) {
    metrics::ListenerOptions o;
    o.certPem = c.cert;
    o.keyPem = c.key;
    metrics::Listener listener;
    auto failed = listener.start("127.0.0.1", 0, o);
    // A start that succeeded would leave no message, so the test stops here before reading it.
    ASSERT_TRUE(failed) << c.what;
    EXPECT_NE(failed->find(c.reason), std::string::npos) << c.what << ": " << *failed;
  }
}

}  // namespace
