/*
 * Fetches a page over loopback HTTP and picks one sample out of its text by exact series name.
 */
#include "metrics_page.h"

#include <httplib.h>

namespace testsupport {

std::string pageOf(int port, const std::string& path) {
  httplib::Client c("127.0.0.1", port);
  c.set_connection_timeout(2);
  auto r = c.Get(path.c_str());
  return r && r->status == 200 ? r->body : std::string();
}

double sampleOf(const std::string& page, const std::string& series) {
  // The trailing space keeps `units` from matching `units_total 3`; the line-start test below
  // skips a hit inside a longer name.
  const std::string head = series + " ";
  for (size_t at = page.find(head); at != std::string::npos; at = page.find(head, at + 1)) {
    if (at != 0 && page[at - 1] != '\n') continue;
    return std::stod(page.substr(at + head.size()));
  }
  return -1;
}

double metricsFigure(int port, const std::string& series) {
  const std::string page = pageOf(port, "/metrics");
  return page.empty() ? -1 : sampleOf(page, series);
}

}  // namespace testsupport
