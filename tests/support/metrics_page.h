#pragma once
// Reading the driver's operations pages from outside the process.

#include <string>

namespace testsupport {

// The body of http://127.0.0.1:port<path> (no token); empty unless it
// answers 200.
std::string pageOf(int port, const std::string& path);

// One sample of a Prometheus text page: `series` is the name with its
// labels exactly as written (`name{a="b"}`); -1 when it is not there.
double sampleOf(const std::string& page, const std::string& series);

// The sample of `series` on http://127.0.0.1:port/metrics; -1 when the page
// cannot be read or does not hold it.
double metricsFigure(int port, const std::string& series);

}  // namespace testsupport
