// Operations whose modules are still being built; each answers with a clear
// failure until its module lands.
#include "host/app/app.h"

namespace driver {

namespace {
common::Status notYet(const char* what) { return common::fail(std::string(what) + ": not available in this build"); }
}  // namespace

common::Status Application::WritePoints(const common::Context&, const entity::Point&) { return notYet("WritePoints"); }

}  // namespace driver
