#pragma once
// The operations console's routes on the operations listener: the fleet
// page (/), a unit's page (/units/<phone>), the JSON they read
// (/console/...), and the login form when a token is set.

#include <memory>

#include "metrics/access.h"
#include "metrics/console_source.h"
#include "metrics/fleet_history.h"

namespace httplib {
class Server;
}

namespace metrics {

void addConsoleRoutes(httplib::Server& server, std::shared_ptr<ConsoleSource> source,
                      std::shared_ptr<const FleetHistory> history, std::shared_ptr<Access> access);

}  // namespace metrics
