/*
 * Turns a snapshot of unit rows into the JSON text of one table page. The rows are counted by
 * state, then filtered, sorted and cut to the requested window, and only the rows in that window
 * are converted to JSON. The order matters: the counts describe the whole fleet, while the matched
 * figure and the offsets refer to the filtered list.
 */
#include "metrics/unit_table.h"

#include <algorithm>
#include <cctype>
#include <functional>
#include <map>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace metrics {
namespace {

using Less = std::function<bool(const UnitRow&, const UnitRow&)>;

// Orders by one column, with the phone breaking ties. std::sort is not stable, so without the
// tie-break units with equal values could change places between two page requests.
template <class F>
Less by(F key) {
  return [key](const UnitRow& a, const UnitRow& b) {
    const auto ka = key(a), kb = key(b);
    if (ka != kb) return ka < kb;
    return a.phone < b.phone;
  };
}

// An unknown column name sorts by phone instead of failing.
Less comparator(const std::string& column) {
  static const std::map<std::string, Less> columns = {
      {"phone", [](const UnitRow& a, const UnitRow& b) { return a.phone < b.phone; }},
      {"remote", by([](const UnitRow& r) { return r.remote; })},
      {"state", by([](const UnitRow& r) { return r.state; })},
      {"login", by([](const UnitRow& r) { return r.loginMs; })},
      {"lastPoll", by([](const UnitRow& r) { return r.lastPollMs; })},
      {"outcome", by([](const UnitRow& r) { return r.lastOutcome; })},
      {"error", by([](const UnitRow& r) { return r.lastError; })},
      {"ok", by([](const UnitRow& r) { return r.exchangesOk; })},
      {"failed", by([](const UnitRow& r) { return r.exchangesFailed; })},
      {"p50", by([](const UnitRow& r) { return r.p50Us; })},
      {"p99", by([](const UnitRow& r) { return r.p99Us; })},
  };
  auto it = columns.find(column);
  return it == columns.end() ? columns.at("phone") : it->second;
}

// Every byte but the unreserved ones as %XX: the path of a unit's page,
// for any bytes a unit sent as its phone (its JSON text has invalid UTF-8
// replaced, so it cannot be the key).
std::string pathKey(const std::string& phone) {
  std::string out;
  // The bytes are taken as unsigned because std::isalnum is undefined for negative values. "+49 1"
  // becomes "%2B49%201".
  for (unsigned char c : phone) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~')
      out += static_cast<char>(c);
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

nlohmann::json rowJson(const UnitRow& r) {
  // A negative percentile is written as null, as is a last poll time of 0 below; sorting still
  // uses the raw numbers, so these rows come first in ascending order.
  auto orNull = [](int64_t v) { return v < 0 ? nlohmann::json(nullptr) : nlohmann::json(v); };
  return {{"phone", r.phone},
          {"key", pathKey(r.phone)},
          {"remote", r.remote},
          {"state", r.state},
          {"loginMs", r.loginMs},
          {"lastPollMs", r.lastPollMs == 0 ? nlohmann::json(nullptr) : nlohmann::json(r.lastPollMs)},
          {"lastOutcome", r.lastOutcome},
          {"lastError", r.lastError},
          {"exchangesOk", r.exchangesOk},
          {"exchangesFailed", r.exchangesFailed},
          {"p50Us", orNull(r.p50Us)},
          {"p99Us", orNull(r.p99Us)}};
}

}  // namespace

std::string unitTableJson(std::vector<UnitRow> rows, const TableQuery& query) {
  nlohmann::json states = {{"online", 0}, {"failing", 0}, {"silent", 0}, {"idle", 0}};
  // A state outside the four above gets a key of its own, starting from 0.
  for (const UnitRow& r : rows) states[r.state] = states.value(r.state, 0) + 1;
  const size_t total = rows.size();
  std::erase_if(rows, [&](const UnitRow& r) {
    return (!query.phone.empty() && r.phone.find(query.phone) == std::string::npos) ||
           (!query.state.empty() && r.state != query.state);
  });
  Less less = comparator(query.sort);
  // Descending swaps the arguments rather than negating the result, which would call equal rows
  // less than each other and break std::sort's ordering rule. Phone ties are reversed too.
  if (query.descending)
    std::sort(rows.begin(), rows.end(), [&](const UnitRow& a, const UnitRow& b) { return less(b, a); });
  else
    std::sort(rows.begin(), rows.end(), less);
  const size_t limit = std::min(query.limit, TableQuery::kMaxLimit);
  // An offset past the end gives an empty page: with 250 matches, offset 900 becomes 250, and that
  // is the offset reported. Offset 200 with limit 100 gives rows 200 to 249.
  const size_t first = std::min(query.offset, rows.size());
  const size_t last = std::min(rows.size(), first + limit);
  nlohmann::json page = nlohmann::json::array();
  for (size_t i = first; i < last; ++i) page.push_back(rowJson(rows[i]));
  nlohmann::json doc = {{"total", total},
                        {"matched", rows.size()},
                        {"states", std::move(states)},
                        {"offset", first},
                        {"rows", std::move(page)}};
  // Phones and error texts are whatever the units sent: invalid UTF-8 is
  // replaced, not thrown.
  return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace metrics
