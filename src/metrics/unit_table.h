#pragma once
// The console's unit table, filtered, sorted and paged on the server, so a
// browser showing a fleet of 10,000 units only ever holds one page of it.

#include <cstddef>
#include <string>
#include <vector>

#include "metrics/console_source.h"

namespace metrics {

struct TableQuery {
  std::string phone;  // a part of the phone; empty: any
  std::string state;  // online, failing, silent, idle; empty: any
  std::string sort = "phone";
  bool descending = false;
  size_t offset = 0;
  size_t limit = 100;
  static constexpr size_t kMaxLimit = 1000;
};

// {"total":..,"matched":..,"states":{..},"offset":..,"rows":[..]}
std::string unitTableJson(std::vector<UnitRow> rows, const TableQuery& query);

}  // namespace metrics
