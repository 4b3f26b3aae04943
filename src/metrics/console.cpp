#include "metrics/console.h"

#include <httplib.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <thread>

#include "metrics/console_pages.h"
#include "metrics/listener.h"
#include "metrics/unit_table.h"

namespace metrics {
namespace {

constexpr const char* kJson = "application/json";
constexpr const char* kHtml = "text/html; charset=utf-8";

// Reads an unsigned decimal parameter and falls back as a whole when it is absent, empty, too
// large or has any other character: "12x" gives the fallback, not 12.
size_t number(const httplib::Request& req, const char* name, size_t otherwise) {
  if (!req.has_param(name)) return otherwise;
  const std::string text = req.get_param_value(name);
  size_t value = 0;
  for (char c : text) {
    // The bound is tested before the multiplication: a value of at most (SIZE_MAX - 9) / 10 can be
    // multiplied by ten and take the largest digit without wrapping.
    if (c < '0' || c > '9' || value > (SIZE_MAX - 9) / 10) return otherwise;
    value = value * 10 + static_cast<size_t>(c - '0');
  }
  return text.empty() ? otherwise : value;
}

TableQuery tableQuery(const httplib::Request& req) {
  TableQuery q;
  q.phone = req.get_param_value("phone");
  q.state = req.get_param_value("state");
  // An absent parameter reads as an empty string, so sort is assigned only when it was sent;
  // otherwise the default in TableQuery would be lost. The limit keeps its default in the same
  // way, through the fallback of number().
  if (req.has_param("sort")) q.sort = req.get_param_value("sort");
  q.descending = req.get_param_value("desc") == "1";
  q.offset = number(req, "offset", 0);
  q.limit = number(req, "limit", q.limit);
  return q;
}

// A unit's frames after `after`; with `wait`, held back until there are
// some (looking every 100 ms) or 10 s have passed, so that a page gets each
// frame as it comes without asking several times a second. Only
// Listener::kWaitingFrames requests wait at once; others answer at once.
std::optional<std::string> framesFor(ConsoleSource& source, const std::string& phone, size_t after, bool watch,
                                     bool wait) {
  // Static, so one count covers the waiting requests of all units and all server threads. A
  // request that takes a place has to give it back before it returns.
  static std::atomic<size_t> waiting{0};
  auto frames = source.unitFrames(phone, after, watch);
  if (!frames || !wait) return frames;
  // fetch_add returns the count before this request. If the limit were 4, requests that read 0 to
  // 3 would wait, and one that reads 4 would undo its own increment and return the frames it
  // already has.
  if (waiting.fetch_add(1) >= Listener::kWaitingFrames) {
    waiting.fetch_sub(1);
    return frames;
  }
  // A steady clock keeps the wait at ten seconds even if the system time is changed meanwhile.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Ends when the unit is gone, when the "frames" array has an entry or when the time is up. In
  // the last case the empty answer is still returned as a normal result, and the page simply asks
  // again.
  while (frames && nlohmann::json::parse(*frames, nullptr, false).value("frames", nlohmann::json::array()).empty() &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    frames = source.unitFrames(phone, after, watch);
  }
  waiting.fetch_sub(1);
  return frames;
}

// The unit page acts on the 404 status alone and words its own message. Returning void lets a
// handler answer and leave in one statement.
void notFound(httplib::Response& res) {
  res.status = 404;
  res.set_content("{\"error\":\"no unit is registered under this phone\"}", kJson);
}

}  // namespace

void addConsoleRoutes(httplib::Server& server, std::shared_ptr<ConsoleSource> source,
                      std::shared_ptr<const FleetHistory> history, std::shared_ptr<Access> access) {
  server.Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content(kFleetPage, kHtml); });
  // The page is the same for every phone: its script reads the phone from
  // the address, so no byte of it is ever put into markup here.
  server.Get(R"(/units/.+)",
             [](const httplib::Request&, httplib::Response& res) { res.set_content(kUnitPage, kHtml); });
  server.Get("/console/fleet", [history, access](const httplib::Request&, httplib::Response& res) {
    nlohmann::json doc = nlohmann::json::parse(history->json());
    doc["open"] = access->open();
    res.set_content(doc.dump(), kJson);
  });
  server.Get("/console/units", [source](const httplib::Request& req, httplib::Response& res) {
    res.set_content(unitTableJson(source->unitRows(), tableQuery(req)), kJson);
  });
  server.Get("/console/unit", [source](const httplib::Request& req, httplib::Response& res) {
    auto detail = source->unitDetail(req.get_param_value("phone"));
    if (!detail) return notFound(res);
    res.set_content(*detail, kJson);
  });
  server.Get("/console/frames", [source](const httplib::Request& req, httplib::Response& res) {
    auto frames = framesFor(*source, req.get_param_value("phone"), number(req, "after", 0),
                            req.get_param_value("watch") == "1", req.get_param_value("wait") == "1");
    if (!frames) return notFound(res);
    res.set_content(*frames, kJson);
  });
  server.Get("/console/cluster", [source](const httplib::Request&, httplib::Response& res) {
    // Not in a cluster is an answer, not a missing page: the page asks once.
    res.set_content(source->clusterMembers().value_or("{\"enabled\":false}"), kJson);
  });
  server.Get("/login", [](const httplib::Request&, httplib::Response& res) { res.set_content(kLoginPage, kHtml); });
  server.Post("/login", [access](const httplib::Request& req, httplib::Response& res) {
    std::string token = req.get_param_value("token");
    if (!req.has_param("token")) {
      httplib::Params form;
      httplib::detail::parse_query_text(req.body, form);
      if (auto it = form.find("token"); it != form.end()) token = it->second;
    }
    if (access->open() || !access->matches(token)) {
      res.status = 401;
      res.set_content(kLoginPage, kHtml);
      return;
    }
    res.set_header("Set-Cookie", access->openSession());
    res.set_redirect("/", 303);
  });
}

}  // namespace metrics
